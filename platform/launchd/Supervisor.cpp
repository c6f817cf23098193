#include "Supervisor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileDescriptor.h"

namespace orvane::launchd {

namespace {

// A log path, appended to; an empty path is /dev/null. Neither the file nor
// its folder is reached through a link, and only a plain file with one name
// is appended to: a user's link never makes root write where it points.
Expected<int> openOutput(const std::filesystem::path& path)
{
    if (path.empty()) {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return Expected<int>::failure(std::string("cannot open /dev/null: ") + std::strerror(errno));
        return fd;
    }
    auto failure = [&](const std::string& why) {
        return Expected<int>::failure("cannot open " + path.string() + ": " + why);
    };
    FileDescriptor folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return failure(std::strerror(errno));
    FileDescriptor file(::openat(folder.get(), path.filename().c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
    if (file.get() < 0)
        return failure(std::strerror(errno));
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return failure("not a plain file of its own");
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failure(std::strerror(errno));
    return file.release();
}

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

    std::vector<char*> argv;
    for (const auto& argument : job.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : job.environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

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

// The supervisor's whole life, in the child of fork; never returns.
[[noreturn]] void supervise(const JobDescription& job, const JobStore& store, const std::string& run,
    int report, int input, int output, int error)
{
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    for (int stream : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
        ::dup2(input, stream);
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

    int status = 0;
    while (::waitpid(*pid, &status, 0) != *pid) {
        if (errno != EINTR)
            ::_exit(1);
    }
    if (auto held = store.lock()) {
        auto record = store.find(job.label);
        if (record && record->run == run) {
            record->pid.reset();
            record->lastExitStatus = exitStatusOf(status);
            // Nobody is left to tell: the report pipe is closed. A record not saved keeps the ended
            // job's pid, which readers check against its start time, so it still reads as not running.
            (void)store.save(*record);
        }
    }
    ::_exit(0);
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
    if (supervisor == 0)
        supervise(job, store, run, reportWrite.get(), inputFd.get(), outputFd.get(), errorOut);
    reportWrite.reset();

    const std::string report = readToEnd(reportRead.get());
    std::istringstream words(report);
    std::string verdict;
    words >> verdict;
    StartedJob started;
    if (verdict == "ok" && words >> started.pid >> started.startTime && started.pid > 0)
        return started;
    // A supervisor that could not start the job ends at once; no zombie of it waits for our exit.
    int status = 0;
    while (::waitpid(supervisor, &status, 0) < 0 && errno == EINTR) { }
    if (verdict == "error")
        return Result::failure(report.substr(std::min(report.size(), std::size_t(6))));
    return Result::failure("the supervisor ended before the job started");
}

} // namespace orvane::launchd
