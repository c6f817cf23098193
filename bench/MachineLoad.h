#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::bench {

// How often the threads of process `pid` went to sleep and were woken since
// they started: the sum of their voluntary context switches. Threads that
// ended are not counted, so read it over a stretch in which none end.
inline long long wakeUps(pid_t pid)
{
    long long total = 0;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        constexpr std::string_view key = "voluntary_ctxt_switches:";
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0) {
                total += std::stoll(line.substr(key.size()));
                break;
            }
        }
    }
    return total;
}

// Busy threads in a process of their own for as long as this lives, so that
// both sides of every ratio run beside the same load.
class BackgroundLoad {
public:
    explicit BackgroundLoad(unsigned threads)
        : m_threads(threads)
    {
        if (threads == 0)
            return;
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        std::vector<std::thread> busy;
        for (unsigned i = 1; i < threads; ++i)
            busy.emplace_back(spin);
        spin();
    }
    ~BackgroundLoad()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    unsigned threads() const { return m_threads; }

private:
    [[noreturn]] static void spin()
    {
        volatile unsigned long counter = 0;
        for (;;)
            counter = counter + 1;
    }

    unsigned m_threads;
    pid_t m_pid = -1;
};

// Takes "--load" out of the arguments: as many busy threads as a third of the
// cores (at least one), else none.
inline unsigned takeLoadOption(int& argc, char** argv)
{
    unsigned threads = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--load")
            threads = std::max(1u, std::thread::hardware_concurrency() / 3);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return threads;
}

// Which machine the ratios are from: its cores, its load while they ran and
// the busy threads added.
inline void printMachine(unsigned loadThreads)
{
    double load[3] = { 0, 0, 0 };
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = 0;
        std::fclose(file);
    }
    std::printf("machine %u cores, load average %.2f, %u busy threads added\n",
        std::thread::hardware_concurrency(), load[0], loadThreads);
}

} // namespace orvane::bench
