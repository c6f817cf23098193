// One agent of the simulated suite: announces itself, then runs until it is asked to stop.

#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] == '\0') {
        std::fputs("usage: orvane-sandbox-agent NAME\n", stderr);
        return 64;
    }
    // Stops are blocked and taken with sigwait: the agent then ends with status 0, and a stop sent
    // right after the start line is never lost.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0)
        return 1;

    // The log is a file, so the line is flushed at once rather than at exit.
    const std::string line = std::string(argv[1]) + " started, pid " + std::to_string(::getpid()) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    int received = 0;
    while (sigwait(&stops, &received) != 0) { }
    return 0;
}
