#include "platform/launchd/Launchctl.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/launchd/JobDescription.h"
#include "platform/launchd/JobStore.h"
#include "platform/launchd/Supervisor.h"

namespace orvane::launchd {

namespace {

using Clock = std::chrono::steady_clock;

// Direct system calls: glibc 2.36's <sys/pidfd.h> cannot be used from C++ (it lacks C linkage).
int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signalPidfd(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kKillLimit = std::chrono::seconds(5);

std::string newRunName()
{
    std::random_device random;
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
    return text;
}

// True once the process behind `pidfd` has ended (its pidfd turns readable), false at `deadline`.
bool waitForEnd(int pidfd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry { pidfd, POLLIN, 0 };
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// For kernels without pidfds: the same, by looking at the process.
bool waitForEnd(pid_t pid, unsigned long long startTime, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        if (!isRunning(pid, startTime))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !isRunning(pid, startTime);
}

// SIGTERM to the job's process alone (never its group: whoever asked for the
// unload may be in that group and must survive it), SIGKILL when it is still
// there after the grace time.
void stopJob(pid_t pid, unsigned long long startTime)
{
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        if (errno == ESRCH || !isRunning(pid, startTime))
            return;
        ::kill(pid, SIGTERM);
        if (!waitForEnd(pid, startTime, Clock::now() + kStopLimit) && isRunning(pid, startTime)) {
            ::kill(pid, SIGKILL);
            waitForEnd(pid, startTime, Clock::now() + kKillLimit);
        }
        return;
    }
    // Checked after the pidfd holds the process, so a recycled pid is never signalled in the job's place.
    if (isRunning(pid, startTime) && signalPidfd(pidfd, SIGTERM) == 0
        && !waitForEnd(pidfd, Clock::now() + kStopLimit)) {
        signalPidfd(pidfd, SIGKILL);
        waitForEnd(pidfd, Clock::now() + kKillLimit);
    }
    ::close(pidfd);
}

// Ends a supervisor at once: it holds nothing that needs tidying but its
// sockets, which the caller removes.
void killProcess(pid_t pid, unsigned long long startTime)
{
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        if (errno != ESRCH && isRunning(pid, startTime)) {
            ::kill(pid, SIGKILL);
            waitForEnd(pid, startTime, Clock::now() + kKillLimit);
        }
        return;
    }
    if (isRunning(pid, startTime) && signalPidfd(pidfd, SIGKILL) == 0)
        waitForEnd(pidfd, Clock::now() + kKillLimit);
    ::close(pidfd);
}

// Only a socket is removed: whatever else took its name is not ours.
void removeSockets(const SystemRoot& root, const std::vector<std::string>& services)
{
    for (const auto& service : services) {
        const auto socket = serviceSocketPath(root, service);
        struct stat info { };
        if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            ::unlink(socket.c_str());
    }
}

} // namespace

int list(const SystemRoot& root, std::ostream& out)
{
    out << "PID\tStatus\tLabel\n";
    for (const auto& job : JobStore(root).all()) {
        if (job.pid && isRunning(*job.pid, job.startTime))
            out << *job.pid;
        else
            out << '-';
        out << '\t' << job.lastExitStatus << '\t' << job.label << '\n';
    }
    out.flush();
    return out ? 0 : 1;
}

int load(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err)
{
    auto job = readJobDescription(plist, root);
    if (!job) {
        err << plist.string() << ": " << job.error() << "\n";
        return 1;
    }
    const JobStore store(root);
    auto held = store.lock();
    if (!held) {
        err << "launchctl: " << held.error() << "\n";
        return 1;
    }
    if (store.find(job->label)) {
        err << plist.string() << ": service already loaded\n";
        return 0;
    }

    JobRecord record;
    record.label = job->label;
    record.run = newRunName();
    auto started = startSupervised(*job, store, record.run);
    if (!started) {
        err << plist.string() << ": " << started.error() << "\n";
        return 1;
    }
    record.pid = started->pid;
    record.startTime = started->startTime;
    if (!job->machServices.empty()) {
        record.supervisor = started->supervisor;
        record.supervisorStartTime = started->supervisorStartTime;
        for (const auto& service : job->machServices)
            record.services.push_back(service.name);
    }
    // Still under the lock: the supervisor records the job's start and end only after this.
    if (auto saved = store.save(record); !saved) {
        // A job that no state names could never be unloaded; it does not stay.
        if (started->pid)
            ::kill(*started->pid, SIGKILL);
        if (record.supervisor) {
            killProcess(*record.supervisor, record.supervisorStartTime);
            removeSockets(root, record.services);
        }
        err << plist.string() << ": " << saved.error() << "\n";
        return 1;
    }
    return 0;
}

int unload(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err)
{
    auto label = readJobLabel(plist);
    if (!label) {
        err << plist.string() << ": " << label.error() << "\n";
        return 1;
    }
    const JobStore store(root);
    std::optional<JobRecord> record;
    {
        auto held = store.lock();
        if (!held) {
            err << "launchctl: " << held.error() << "\n";
            return 1;
        }
        record = store.find(*label);
        if (!record) {
            err << plist.string() << ": Could not find specified service\n";
            return 0;
        }
        // Forgotten first, so that the supervisor does not record the stop as the job's exit.
        if (auto removed = store.remove(*label); !removed) {
            err << "launchctl: " << removed.error() << "\n";
            return 1;
        }
        // Still under the lock, so that a later load's sockets are never the ones removed. Once the
        // supervisor has gone, nothing starts the job again; a running job is stopped below.
        if (record->supervisor) {
            killProcess(*record->supervisor, record->supervisorStartTime);
            removeSockets(root, record->services);
        }
    }
    if (record->pid)
        stopJob(*record->pid, record->startTime);
    return 0;
}

} // namespace orvane::launchd
