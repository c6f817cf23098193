#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shared/Expected.h"
#include "shared/SystemRoot.h"

namespace orvane::launchd {

// What launchd knows of one loaded job.
struct JobRecord {
    std::string label;
    // The job's process while it runs; with its start time, so that a recycled pid is never taken for it.
    std::optional<pid_t> pid;
    unsigned long long startTime = 0;
    // The exit code of the last run, or -n when signal n ended it.
    int lastExitStatus = 0;
    // Names one load of the job, so that a supervisor never records into a later load's state.
    std::string run;
    // A job started on demand: the supervisor that listens for it, and its
    // services, whose sockets unload removes.
    std::optional<pid_t> supervisor;
    unsigned long long supervisorStartTime = 0;
    std::vector<std::string> services;
};

// Holds the store's lock until destroyed.
class StoreLock {
public:
    explicit StoreLock(int fd)
        : m_fd(fd)
    {
    }
    ~StoreLock();
    StoreLock(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    StoreLock& operator=(StoreLock&&) = delete;

private:
    int m_fd;
};

// The loaded jobs: one JSON file per job in <root>/var/run/launchd, each
// replaced whole, every change made under the folder's lock.
class JobStore {
public:
    explicit JobStore(const SystemRoot& root);

    const std::filesystem::path& folder() const { return m_folder; }
    // Creates the folder as needed, then waits for the lock.
    Expected<StoreLock> lock() const;

    std::optional<JobRecord> find(const std::string& label) const;
    Expected<void> save(const JobRecord& record) const;
    Expected<void> remove(const std::string& label) const;
    // Sorted by label.
    std::vector<JobRecord> all() const;

private:
    std::filesystem::path fileFor(const std::string& label) const;

    std::filesystem::path m_folder;
};

// The start time of a process (clock ticks after boot), ended or not; none when it is gone.
std::optional<unsigned long long> startTimeOf(pid_t pid);
// True while `pid` is still the process that started at `startTime` and has not ended.
bool isRunning(pid_t pid, unsigned long long startTime);

} // namespace orvane::launchd
