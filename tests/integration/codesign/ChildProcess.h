#pragma once

// Starts a program as a real child process, optionally as another user or
// under this process as its tracer, and always ends and reaps it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::testing {

struct ChildOptions {
    std::vector<std::string> argv;
    std::vector<std::string> extraEnvironment; // "NAME=value"
    std::optional<uid_t> uid;
    bool traced = false;
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options)
    {
        // Everything the child needs is built before fork.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text = *entry;
            if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("LD_LIBRARY_PATH=")
                && !text.starts_with("LD_AUDIT="))
                environment.emplace_back(text);
        }
        environment.insert(
            environment.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());
        std::vector<std::string> arguments = options.argv;
        std::vector<char*> argv = pointers(arguments);
        std::vector<char*> envp = pointers(environment);

        m_pid = ::fork();
        if (m_pid == 0) {
            if (options.uid
                && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0
                    || ::setuid(*options.uid) != 0))
                ::_exit(126);
            if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (m_pid > 0 && options.traced)
            m_running = continueAfterExec();
        else
            m_running = m_pid > 0;
    }

    ~ChildProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            waitUntilExited(true);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running() const { return m_running; }
    // The exit status once waited for; -1 for a death by signal.
    std::optional<int> exitCode() const { return m_exitCode; }

    // Waits, bounded, for the child to exit; reaps it only when asked, so
    // that an unreaped child stays behind as a zombie.
    bool waitUntilExited(bool reap, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            siginfo_t info {};
            const int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, flags) != 0)
                return false;
            if (info.si_pid == m_pid) {
                m_reaped = reap;
                m_exitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> result;
        for (auto& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    // A traced child stops at its exec; it then runs on, still traced, and
    // dies with this process should the test end abruptly.
    bool continueAfterExec()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
            if (got < 0)
                return false;
            if (got == m_pid) {
                if (!WIFSTOPPED(status)) {
                    m_reaped = true;
                    return false;
                }
                return ::ptrace(PTRACE_SETOPTIONS, m_pid, nullptr,
                           reinterpret_cast<void*>(std::uintptr_t { PTRACE_O_EXITKILL }))
                    == 0
                    && ::ptrace(PTRACE_CONT, m_pid, nullptr, nullptr) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    pid_t m_pid = -1;
    bool m_running = false;
    bool m_reaped = false;
    std::optional<int> m_exitCode;
};

} // namespace orvane::testing
