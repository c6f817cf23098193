#include "platform/launchd/Supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/launchd/JobOutput.h"
#include "platform/xpc/ListeningSocket.h"
#include "shared/FileDescriptor.h"

namespace orvane::launchd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstPassedSocket = 3;
// The shortest time between two starts of a job started on demand, so that a
// job that ends at once is not started again and again while a client waits.
constexpr auto kThrottleInterval = std::chrono::seconds(1);

void writeAll(int fd, const std::string& text)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string readToEnd(int fd)
{
    std::string text;
    readAll(fd, text);
    return text;
}

// Everything but `keep` is closed, the caller's pipes and sockets above all.
void closeAllBut(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned int next = 3;
    for (int fd : keep) {
        if (fd < static_cast<int>(next))
            continue;
        if (static_cast<unsigned int>(fd) > next)
            ::close_range(next, static_cast<unsigned int>(fd) - 1, 0);
        next = static_cast<unsigned int>(fd) + 1;
    }
    ::close_range(next, UINT_MAX, 0);
}

// The texts as exec takes them, ended by a null pointer.
std::vector<char*> pointersTo(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const auto& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

Expected<pid_t> spawnJob(const JobDescription& job, int input, int output, int error)
{
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (::posix_spawnattr_init(&attributes) != 0)
        return Expected<pid_t>::failure("cannot prepare the job");
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return Expected<pid_t>::failure("cannot prepare the job");
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    bool prepared = ::posix_spawnattr_setsigmask(&attributes, &none) == 0
        && ::posix_spawnattr_setsigdefault(&attributes, &all) == 0
        && ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
        && ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0
        && ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0
        && ::posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO) == 0
        && ::posix_spawn_file_actions_addchdir_np(&actions, job.workingDirectory.c_str()) == 0;

    std::vector<char*> argv = pointersTo(job.arguments);
    std::vector<char*> envp = pointersTo(job.environment);

    pid_t pid = -1;
    const int spawnError = prepared
        ? ::posix_spawn(&pid, job.program.c_str(), &actions, &attributes, argv.data(), envp.data())
        : 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (!prepared)
        return Expected<pid_t>::failure("cannot prepare the job");
    if (spawnError != 0)
        return Expected<pid_t>::failure("cannot start " + job.program.string() + " in "
            + job.workingDirectory.string() + ": " + std::strerror(spawnError));
    return pid;
}

int exitStatusOf(int status)
{
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// A session of its own and the standard streams on /dev/null, so that
// launchctl's caller sees its output end when launchctl ends.
void detach(int input)
{
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    for (int stream : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
        ::dup2(input, stream);
}

// Waits for the job to end and records how; false when its record is gone
// or belongs to a later load, so that nothing of this load is left to do.
bool recordEnd(pid_t pid, const JobDescription& job, const JobStore& store, const std::string& run)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR)
            ::_exit(1);
    }
    auto held = store.lock();
    if (!held)
        return false;
    auto record = store.find(job.label);
    if (!record || record->run != run)
        return false;
    record->pid.reset();
    record->lastExitStatus = exitStatusOf(status);
    // Nobody is left to tell: the report pipe is closed. A record not saved keeps the ended
    // job's pid, which readers check against its start time, so it still reads as not running.
    (void)store.save(*record);
    return true;
}

// The supervisor's whole life, in the child of fork; never returns.
[[noreturn]] void supervise(const JobDescription& job, const JobStore& store, const std::string& run,
    int report, int input, int output, int error)
{
    detach(input);
    closeAllBut({ report, input, output, error });
    // Only the supervisor's own folder, which must not pin the caller's; the job gets its own at spawn.
    if (::chdir("/") != 0)
        ::_exit(1);

    auto pid = spawnJob(job, input, output, error);
    if (!pid) {
        writeAll(report, "error " + pid.error());
        ::_exit(1);
    }
    // The job is our unreaped child, so its /proc entry stays even if it has already ended.
    const auto startTime = startTimeOf(*pid);
    writeAll(report, "ok " + std::to_string(*pid) + " " + std::to_string(startTime.value_or(0)));
    ::close(report);
    ::close(input);
    ::close(output);
    if (error != output)
        ::close(error);

    recordEnd(*pid, job, store, run);
    ::_exit(0);
}

void removeSockets(const std::vector<MachService>& services, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        ::unlink(services[i].socketPath.c_str());
}

// Waits for a client on any of `sockets`; false when they cannot be watched.
bool waitForClient(const std::vector<int>& sockets)
{
    std::vector<pollfd> entries;
    for (int socket : sockets)
        entries.push_back({ socket, POLLIN, 0 });
    for (;;) {
        const int ready = ::poll(entries.data(), entries.size(), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        for (const auto& entry : entries) {
            if (entry.revents & POLLNVAL)
                return false;
            if (entry.revents & (POLLIN | POLLERR | POLLHUP))
                return true;
        }
    }
}

// A job started on demand, held before its program runs until its pid is
// recorded: a client it serves must find it in the list.
class HeldJob {
public:
    // `sockets` become descriptors 3, 4, ... of the job, in their order.
    static Expected<HeldJob> start(
        const JobDescription& job, int input, int output, int error, const std::vector<int>& sockets)
    {
        std::vector<char*> argv = pointersTo(job.arguments);
        std::vector<char*> envp = pointersTo(job.environment);

        int gate[2];
        int failure[2];
        if (::pipe2(gate, O_CLOEXEC) != 0)
            return Expected<HeldJob>::failure(std::string("cannot create a pipe: ") + std::strerror(errno));
        FileDescriptor gateRead(gate[0]);
        FileDescriptor gateWrite(gate[1]);
        if (::pipe2(failure, O_CLOEXEC) != 0)
            return Expected<HeldJob>::failure(std::string("cannot create a pipe: ") + std::strerror(errno));
        FileDescriptor failureRead(failure[0]);
        FileDescriptor failureWrite(failure[1]);

        // The supervisor has one thread, so the child may do as it likes before exec.
        const pid_t pid = ::fork();
        if (pid < 0)
            return Expected<HeldJob>::failure(std::string("cannot start the job: ") + std::strerror(errno));
        if (pid == 0) {
            // Our own write end would keep the gate from ever reading as closed.
            gateWrite.reset();
            failureRead.reset();
            // Above the descriptors the job gets, so that handing them over never overwrites it.
            const int report = ::fcntl(
                failureWrite.get(), F_DUPFD_CLOEXEC, kFirstPassedSocket + static_cast<int>(sockets.size()));
            if (report < 0)
                ::_exit(127);
            char go = 0;
            ssize_t got = 0;
            while ((got = ::read(gateRead.get(), &go, 1)) < 0 && errno == EINTR) { }
            if (got != 1)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal = 1; signal < NSIG; ++signal)
                ::signal(signal, SIG_DFL);
            int step = ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0
                || ::dup2(error, STDERR_FILENO) < 0;
            for (std::size_t i = 0; i < sockets.size() && step == 0; ++i)
                step = ::dup2(sockets[i], kFirstPassedSocket + static_cast<int>(i)) < 0;
            if (step == 0 && ::chdir(job.workingDirectory.c_str()) == 0)
                ::execve(job.program.c_str(), argv.data(), envp.data());
            const int why = errno;
            [[maybe_unused]] auto told = ::write(report, &why, sizeof why);
            ::_exit(127);
        }
        HeldJob held;
        held.m_pid = pid;
        held.m_gate = std::move(gateWrite);
        held.m_failure = std::move(failureRead);
        return held;
    }

    pid_t pid() const { return m_pid; }

    // Lets the program run; the reason when it could not. Destroyed unreleased, the job ends before it ran.
    Expected<void> release(const JobDescription& job)
    {
        const char go = 1;
        if (::write(m_gate.get(), &go, 1) != 1)
            return Expected<void>::failure(std::string("cannot start the job: ") + std::strerror(errno));
        m_gate.reset();
        // The pipe closes at exec, or brings the reason it failed.
        int why = 0;
        ssize_t got = 0;
        while ((got = ::read(m_failure.get(), &why, sizeof why)) < 0 && errno == EINTR) { }
        if (got == sizeof why)
            return Expected<void>::failure("cannot start " + job.program.string() + " in "
                + job.workingDirectory.string() + ": " + std::strerror(why));
        return {};
    }

private:
    HeldJob() = default;

    pid_t m_pid = 0;
    FileDescriptor m_gate;
    FileDescriptor m_failure;
};

// The job as it is started on demand: told which descriptors are its sockets.
JobDescription activatedJob(const JobDescription& job)
{
    JobDescription activated = job;
    std::erase_if(activated.environment, [](const std::string& variable) {
        return variable.starts_with("LISTEN_FDS=") || variable.starts_with("LISTEN_PID=")
            || variable.starts_with("LISTEN_FDNAMES=");
    });
    std::string names;
    for (const auto& service : job.machServices)
        names += (names.empty() ? "" : ":") + service.name;
    activated.environment.push_back("LISTEN_FDS=" + std::to_string(job.machServices.size()));
    activated.environment.push_back("LISTEN_FDNAMES=" + names);
    return activated;
}

// The supervisor of a job with services: it owns their listening sockets for
// as long as the job is loaded, starts the job when a client connects while
// it does not run, and hands it the sockets. Unload ends the supervisor.
[[noreturn]] void superviseOnDemand(const JobDescription& job, const JobStore& store, const std::string& run,
    int report, int input, int output, int error)
{
    detach(input);
    std::vector<int> keep = { report, input, output, error };
    auto refuse = [&](const std::string& why) {
        writeAll(report, "error " + why);
        ::_exit(1);
    };
    // What would keep the job from starting is told at load, not at the first connection.
    if (::access(job.program.c_str(), X_OK) != 0)
        refuse("cannot start " + job.program.string() + ": " + std::strerror(errno));
    if (FileDescriptor folder(::open(job.workingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        folder.get() < 0)
        refuse("cannot start " + job.program.string() + " in " + job.workingDirectory.string() + ": "
            + std::strerror(errno));

    std::vector<int> sockets;
    for (std::size_t i = 0; i < job.machServices.size(); ++i) {
        const auto& service = job.machServices[i];
        auto bound = xpc::bindListeningSocket(service.socketPath, service.owner.value_or(::geteuid()));
        if (!bound) {
            removeSockets(job.machServices, i);
            refuse(bound.error());
        }
        // Above the descriptors the job gets, so that handing them over never overwrites one.
        const int moved = ::fcntl(bound->get(), F_DUPFD_CLOEXEC,
            kFirstPassedSocket + static_cast<int>(job.machServices.size()) + 16);
        if (moved < 0) {
            removeSockets(job.machServices, i + 1);
            refuse(std::string("cannot keep a socket: ") + std::strerror(errno));
        }
        sockets.push_back(moved);
        keep.push_back(moved);
    }
    closeAllBut(keep);
    if (::chdir("/") != 0)
        ::_exit(1);
    writeAll(report, "listening");
    ::close(report);

    const JobDescription activated = activatedJob(job);
    std::optional<Clock::time_point> lastStart;
    for (;;) {
        if (!waitForClient(sockets))
            ::_exit(1);
        if (lastStart)
            std::this_thread::sleep_until(*lastStart + kThrottleInterval);
        pid_t pid = 0;
        {
            // Under the lock, so that an unload either sees the job's pid or keeps it from starting.
            auto held = store.lock();
            if (!held)
                ::_exit(1);
            auto record = store.find(job.label);
            if (!record || record->run != run)
                ::_exit(0);
            auto starting = HeldJob::start(activated, input, output, error, sockets);
            lastStart = Clock::now();
            if (!starting) {
                writeAll(error, "launchctl: " + job.label + ": " + starting.error() + "\n");
                continue;
            }
            pid = starting->pid();
            record->pid = pid;
            record->startTime = startTimeOf(pid).value_or(0);
            // A job that no record names could not be stopped by an unload: it ends unreleased. One
            // that cannot run ends too, and its exit is recorded as any other.
            if (store.save(*record)) {
                if (auto released = starting->release(activated); !released)
                    writeAll(error, "launchctl: " + job.label + ": " + released.error() + "\n");
            }
        }

        if (!recordEnd(pid, job, store, run))
            ::_exit(0);
    }
}

} // namespace

Expected<StartedJob> startSupervised(const JobDescription& job, const JobStore& store, const std::string& run)
{
    using Result = Expected<StartedJob>;
    auto input = ::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (input < 0)
        return Result::failure(std::string("cannot open /dev/null: ") + std::strerror(errno));
    FileDescriptor inputFd(input);
    auto output = openOutput(job.standardOutPath);
    if (!output)
        return Result::failure(output.error());
    FileDescriptor outputFd(*output);
    FileDescriptor errorFd;
    if (job.standardErrorPath != job.standardOutPath) {
        auto error = openOutput(job.standardErrorPath);
        if (!error)
            return Result::failure(error.error());
        errorFd = FileDescriptor(*error);
    }
    const int errorOut = errorFd.get() >= 0 ? errorFd.get() : outputFd.get();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Result::failure(std::string("cannot create a pipe: ") + std::strerror(errno));
    FileDescriptor reportRead(fds[0]);
    FileDescriptor reportWrite(fds[1]);

    const pid_t supervisor = ::fork();
    if (supervisor < 0)
        return Result::failure(std::string("cannot start the supervisor: ") + std::strerror(errno));
    if (supervisor == 0) {
        if (job.machServices.empty())
            supervise(job, store, run, reportWrite.get(), inputFd.get(), outputFd.get(), errorOut);
        superviseOnDemand(job, store, run, reportWrite.get(), inputFd.get(), outputFd.get(), errorOut);
    }
    reportWrite.reset();

    const std::string report = readToEnd(reportRead.get());
    std::istringstream words(report);
    std::string verdict;
    words >> verdict;
    StartedJob started;
    started.supervisor = supervisor;
    started.supervisorStartTime = startTimeOf(supervisor).value_or(0);
    pid_t pid = 0;
    if (verdict == "ok" && words >> pid >> started.startTime && pid > 0) {
        started.pid = pid;
        return started;
    }
    if (verdict == "listening")
        return started;
    // A supervisor that could not start the job ends at once; no zombie of it waits for our exit.
    int status = 0;
    while (::waitpid(supervisor, &status, 0) < 0 && errno == EINTR) { }
    if (verdict == "error")
        return Result::failure(report.substr(std::min(report.size(), std::size_t(6))));
    return Result::failure("the supervisor ended before the job started");
}

} // namespace orvane::launchd
