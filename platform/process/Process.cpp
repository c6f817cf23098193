#include "platform/process/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/FileDescriptor.h"

extern char** environ;

namespace orvane::process {

namespace {

constexpr std::size_t kReadChunkSize = 256 * 1024;

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// Both ends close on exec, so that no other thread's child keeps a write end open and delays our EOF.
bool openPipe(Pipe& pipe, int& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    pipe.readEnd.reset(fds[0]);
    pipe.writeEnd.reset(fds[1]);
    return true;
}

std::string failureText(const std::string& what, const std::string& program, int error)
{
    return what + " " + program + ": " + std::strerror(error);
}

// argv as exec wants it; the pointers stay valid as long as the strings do.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The daemon ignores or blocks signals for its own reasons; the programs it
// runs start with every signal at its default and none blocked.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        m_ok = ::posix_spawnattr_init(&m_attributes) == 0;
        if (!m_ok)
            return;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        m_ok = ::posix_spawnattr_setsigmask(&m_attributes, &none) == 0
            && ::posix_spawnattr_setsigdefault(&m_attributes, &all) == 0
            && ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool ok() const { return m_ok; }
    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    bool m_ok = false;
};

class FileActions {
public:
    FileActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

bool waitForExit(pid_t pid, int& status)
{
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Reads until EOF; false (errno set) on a read error. The kernel writes into
// one small buffer that stays in cache.
bool readToEnd(int fd, const OutputSink& sink)
{
    std::unique_ptr<char[]> chunk(new char[kReadChunkSize]);
    for (;;) {
        ssize_t count = ::read(fd, chunk.get(), kReadChunkSize);
        if (count > 0) {
            sink(std::string_view(chunk.get(), static_cast<std::size_t>(count)));
            continue;
        }
        if (count == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void writeErrorCode(int fd, int error)
{
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) { }
}

// In a child between fork and exec: only async-signal-safe calls. The
// handlers go back to their defaults before the mask opens, so no handler of
// ours ever runs in the child.
void resetSignals()
{
    struct sigaction defaults { };
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A NUL would silently cut an argument short, so the program would run with
// another command line than the one asked for.
std::optional<std::string> nulInArguments(
    const std::string& program, const std::vector<std::string>& arguments)
{
    if (program.find('\0') != std::string::npos)
        return "the program name contains a NUL byte";
    for (const auto& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            return "an argument for " + program + " contains a NUL byte";
    }
    return std::nullopt;
}

} // namespace

Expected<ProcessResult> run(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string output;
    auto result = run(program, arguments, [&output](std::string_view piece) { output.append(piece); });
    if (result)
        result->output = std::move(output);
    return result;
}

Expected<ProcessResult> run(
    const std::string& program, const std::vector<std::string>& arguments, const OutputSink& sink)
{
    using Result = Expected<ProcessResult>;
    if (auto nul = nulInArguments(program, arguments))
        return Result::failure(*nul);
    Pipe output;
    int error = 0;
    if (!openPipe(output, error))
        return Result::failure(failureText("cannot create a pipe for", program, error));

    SpawnAttributes attributes;
    FileActions actions;
    if (!attributes.ok() || !actions.ok()
        || ::posix_spawn_file_actions_adddup2(actions.get(), output.writeEnd.get(), STDOUT_FILENO) != 0)
        return Result::failure("cannot prepare to start " + program);

    std::vector<char*> argv = argumentVector(program, arguments);
    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec as its result, so a missing or
    // non-executable program is an error here and never a running child.
    error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0)
        return Result::failure(failureText("cannot start", program, error));
    output.writeEnd.reset();

    ProcessResult result;
    const bool readOk = readToEnd(output.readEnd.get(), sink);
    const int readError = errno;
    // Closing our end first lets a child still writing end with SIGPIPE instead of blocking our wait.
    output.readEnd.reset();
    int status = 0;
    if (!waitForExit(pid, status))
        return Result::failure(failureText("cannot wait for", program, errno));
    if (!readOk)
        return Result::failure(failureText("cannot read the output of", program, readError));

    if (WIFSIGNALED(status)) {
        result.exitStatus = WTERMSIG(status);
        result.signaled = true;
    } else {
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

Expected<void> startDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    using Result = Expected<void>;
    if (auto nul = nulInArguments(program, arguments))
        return Result::failure(*nul);
    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it, and the reader sees EOF.
    Pipe report;
    int error = 0;
    if (!openPipe(report, error))
        return Result::failure(failureText("cannot create a pipe for", program, error));

    std::vector<char*> argv = argumentVector(program, arguments);
    const int reportFd = report.writeEnd.get();

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            writeErrorCode(reportFd, errno);
            ::_exit(1);
        }
        if (grandchild > 0)
            ::_exit(0);
        resetSignals();
        ::execve(program.c_str(), argv.data(), environ);
        writeErrorCode(reportFd, errno);
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0)
        return Result::failure(failureText("cannot start", program, forkError));
    report.writeEnd.reset();

    int status = 0;
    const bool waited = waitForExit(child, status);
    const int waitError = errno;

    int childError = 0;
    std::size_t received = 0;
    while (received < sizeof childError) {
        ssize_t count = ::read(report.readEnd.get(), reinterpret_cast<char*>(&childError) + received,
            sizeof childError - received);
        if (count > 0)
            received += static_cast<std::size_t>(count);
        else if (count == 0 || errno != EINTR)
            break;
    }
    if (received == sizeof childError)
        return Result::failure(failureText("cannot start", program, childError));
    if (!waited)
        return Result::failure(failureText("cannot wait for", program, waitError));
    return {};
}

} // namespace orvane::process
