#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "shared/Expected.h"
#include "shared/FileDescriptor.h"

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

// Set by a signal handler: every wait gives up, so that the caller can still
// stop what it started.
extern std::atomic<bool> interrupted;

struct LaunchOptions {
    std::vector<std::string> arguments;
    // "NAME=value" entries; the program sees only these.
    std::vector<std::string> environment;
    // The program's descriptors that write into the one pipe read here
    // (1 and 2 for its output, or a number passed to it such as 3).
    std::vector<int> capturedDescriptors;
};

// A program started for a measurement, directly (no shell), with its output
// read line by line against deadlines, each line stamped when it arrived.
class LaunchedProgram {
public:
    struct Line {
        Clock::time_point arrived;
        std::string text;
    };

    // The time just before the start is the program's start time.
    static Expected<std::unique_ptr<LaunchedProgram>> start(const LaunchOptions& options);

    ~LaunchedProgram();
    LaunchedProgram(const LaunchedProgram&) = delete;
    LaunchedProgram& operator=(const LaunchedProgram&) = delete;

    pid_t pid() const { return m_pid; }
    Clock::time_point startedAt() const { return m_startedAt; }
    const std::vector<Line>& lines() const { return m_lines; }
    // The whole output so far, for a message that says why a wait failed.
    std::string output() const;

    // The first line read so far that contains `text`.
    std::optional<Line> firstLine(std::string_view text) const;
    // The first line that contains `text`, reading on until the deadline, the
    // end of the output or an interruption.
    std::optional<Line> waitForLine(std::string_view text, Clock::time_point deadline);
    // Keeps reading (so that the program never blocks on a full pipe) until `until`.
    void readUntil(Clock::time_point until);

    bool running();
    // The exit status once reaped; -1 for a program ended by a signal.
    std::optional<int> exitCode() const { return m_exitCode; }
    // SIGTERM, then SIGKILL after `grace`; true once the program has been reaped.
    bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    LaunchedProgram() = default;

    // Reads what is there, waiting at most until `deadline`; false at end of output.
    bool readSome(Clock::time_point deadline);

    pid_t m_pid = -1;
    bool m_reaped = false;
    std::optional<int> m_exitCode;
    Clock::time_point m_startedAt;
    FileDescriptor m_output;
    std::string m_partial;
    std::vector<Line> m_lines;
};

// One value of /proc/PID/status in KiB ("VmRSS", "RssAnon", ...); none when unreadable.
std::optional<long> statusKiB(pid_t pid, std::string_view field);

// Runs a program to its end with no output, at most `limit`; true on exit status 0.
bool runQuietly(const LaunchOptions& options, std::chrono::milliseconds limit);

} // namespace orvane::bench
