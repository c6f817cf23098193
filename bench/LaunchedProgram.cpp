#include "bench/LaunchedProgram.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::bench {

// Nothing here clears the flag, so once it is set later waits give up too.
std::atomic<bool> interrupted { false };

namespace {

constexpr int kHighDescriptor = 10;

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const auto& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// Out of the range of the descriptors the program is given, so that no
// dup2 ever has the same source and target.
int highCopy(int fd)
{
    // A dup2 onto the same number can leave close-on-exec set, and the program would lose that
    // descriptor. Sources from 10 upwards avoid this for captured numbers below 10.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighDescriptor);
    ::close(fd);
    return copy;
}

std::string describeErrno(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

Expected<std::unique_ptr<LaunchedProgram>> LaunchedProgram::start(const LaunchOptions& options)
{
    using Result = Expected<std::unique_ptr<LaunchedProgram>>;
    if (options.arguments.empty())
        return Result::failure("no program given");

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Result::failure(describeErrno("pipe", errno));
    FileDescriptor readEnd(highCopy(ends[0]));
    // This process must not keep a write end open after start, or read would never report the end
    // of the output.
    FileDescriptor writeEnd(highCopy(ends[1]));
    if (readEnd.get() < 0 || writeEnd.get() < 0)
        return Result::failure(describeErrno("fcntl", errno));

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The order matters: all three standard descriptors first go to /dev/null, then the captured
    // ones are laid over them. With { 1, 2 } captured, input stays empty and both outputs reach
    // the pipe.
    for (int fd : { 0, 1, 2 })
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    for (int fd : options.capturedDescriptors)
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), fd);

    auto arguments = pointers(options.arguments);
    auto environment = pointers(options.environment);
    std::unique_ptr<LaunchedProgram> program(new LaunchedProgram);
    // A name without a slash is looked up in this process's PATH, not in the one from
    // options.environment.
    const bool searched = options.arguments.front().find('/') == std::string::npos;
    program->m_startedAt = Clock::now();
    int error = searched ? ::posix_spawnp(
                    &program->m_pid, arguments[0], &actions, nullptr, arguments.data(), environment.data())
                         : ::posix_spawn(&program->m_pid, arguments[0], &actions, nullptr, arguments.data(),
                             environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // There is no child, so the destructor's stop must do nothing: to waitpid and kill, a
        // process id of -1 means a whole group of processes.
        program->m_reaped = true;
        return Result::failure(describeErrno(options.arguments.front().c_str(), error));
    }
    program->m_output = std::move(readEnd);
    return Result(std::move(program));
}

LaunchedProgram::~LaunchedProgram()
{
    // May block for the default grace period of five seconds if the program ignores SIGTERM.
    stop();
}

std::string LaunchedProgram::output() const
{
    std::string text;
    for (const auto& line : m_lines)
        text.append(line.text).append("\n");
    return text + m_partial;
}

bool LaunchedProgram::readSome(Clock::time_point deadline)
{
    if (m_output.get() < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Short slices, so that an interruption is seen soon.
    pollfd entry { m_output.get(), POLLIN, 0 };
    // A deadline already past gives a wait of 0, so output that is ready is still read.
    int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 100)));
    // True means "try again", not "something was read": a slice that ran out or a signal also ends
    // here.
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    char buffer[4096];
    ssize_t count = ::read(m_output.get(), buffer, sizeof buffer);
    if (count < 0)
        return errno == EINTR || errno == EAGAIN;
    if (count == 0) {
        // With the descriptor gone, later calls return false at once.
        m_output.reset();
        return false;
    }
    const auto arrived = Clock::now();
    m_partial.append(buffer, static_cast<std::size_t>(count));
    // Cuts off complete lines and keeps the rest for the next read. With "ab" held and "c\nde"
    // arriving, the line "abc" is stored and "de" waits. A line carries the time of the read that
    // brought its newline.
    for (std::size_t end; (end = m_partial.find('\n')) != std::string::npos;) {
        m_lines.push_back({ arrived, m_partial.substr(0, end) });
        m_partial.erase(0, end + 1);
    }
    return true;
}

std::optional<LaunchedProgram::Line> LaunchedProgram::firstLine(std::string_view text) const
{
    for (const auto& line : m_lines)
        if (line.text.find(text) != std::string::npos)
            return line;
    return std::nullopt;
}

std::optional<LaunchedProgram::Line> LaunchedProgram::waitForLine(
    std::string_view text, Clock::time_point deadline)
{
    for (;;) {
        // Stored lines are searched before the deadline is checked, so a line that has already
        // arrived is found even when time is up. Text without its newline does not count.
        if (auto line = firstLine(text))
            return line;
        if (interrupted || Clock::now() >= deadline || !readSome(deadline))
            return std::nullopt;
    }
}

void LaunchedProgram::readUntil(Clock::time_point until)
{
    while (!interrupted && Clock::now() < until) {
        // After the end of the output readSome returns immediately; the sleep keeps this loop from
        // spinning and is short enough to notice an interruption.
        if (!readSome(until))
            std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    }
}

bool LaunchedProgram::running()
{
    if (m_reaped)
        return false;
    int status = 0;
    // Asking also reaps: once the program has ended, this call collects its status. ECHILD means
    // that the status was collected elsewhere, and m_exitCode then stays empty.
    pid_t result = ::waitpid(m_pid, &status, WNOHANG);
    if (result == m_pid)
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result == m_pid || (result < 0 && errno == ECHILD))
        m_reaped = true;
    return !m_reaped;
}

bool LaunchedProgram::stop(std::chrono::milliseconds grace)
{
    if (!running())
        return true;
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asks once more, since the program may have ended after the loop's last check.
    if (running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // SIGKILL cannot be ignored: this returns.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_reaped = true;
        m_exitCode = -1;
    }
    return m_reaped;
}

std::optional<long> statusKiB(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow directly, so "Vm" does not match "VmRSS:". strtol skips the blanks
        // before the number and stops at the unit.
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0
            && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

bool runQuietly(const LaunchOptions& options, std::chrono::milliseconds limit)
{
    auto program = LaunchedProgram::start(options);
    if (!program)
        return false;
    const auto deadline = Clock::now() + limit;
    // Nothing reads the pipe here, so `options` should capture no descriptors: a program that
    // fills the pipe would block until the limit.
    while ((*program)->running()) {
        // Leaving early destroys the program object, whose destructor stops the process.
        if (interrupted || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An unknown exit status is an empty optional, which does not equal 0 and so counts as
    // failure.
    return (*program)->exitCode() == 0;
}

} // namespace orvane::bench
