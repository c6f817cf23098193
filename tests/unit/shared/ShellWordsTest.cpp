#include "shared/ShellWords.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct ShellResult {
    std::string output;
    // Holds the raw status from waitpid, not the exit code: exit code 127 would appear as 32512.
    // Zero means a normal exit with code 0.
    int status = -1;
};

// Runs `/bin/sh -c commandLine` and reads its standard output to the end;
// none when the shell cannot be started or outlives the deadline.
std::optional<ShellResult> runShell(const std::string& commandLine)
{
    int fds[2];
    // Close-on-exec removes both pipe ends from the shell, while the copy made by dup2 stays open
    // as its standard output. The parent closes its own write end after the fork, or the read loop
    // would never see the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);

    ShellResult result;
    // The deadline is fixed once and the time left is worked out in each round, so a slow trickle
    // of output cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // This check must come before poll, which would wait without limit if given a negative
        // timeout.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd waitFor { fds[0], POLLIN, 0 };
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // After a timeout the loop goes back to the deadline check, which sets timedOut.
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the output: no process holds the write end any more.
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // Killing comes first, since waitpid would otherwise block on a shell that is still running.
    // The child is reaped in either case, so no zombie remains.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (timedOut)
        return std::nullopt;
    result.status = status;
    return result;
}

struct HostileText {
    const char* name;
    std::string text;
};

// Names must stay distinct after everything but letters and digits has become an underscore,
// because they turn into test names.
const std::vector<HostileText> kHostileTexts = {
    { "empty", "" },
    { "spaces", "  two  spaces  " },
    { "single quote", "it's" },
    { "only single quotes", "'''" },
    { "escaped quote form", "'\\''" },
    { "double quotes", "say \"hi\"" },
    { "dollar", "$HOME $1 $# ${IFS}" },
    { "command substitution", "$(echo pwned)" },
    { "back quotes", "`echo pwned`" },
    { "backslashes", "a\\b\\\\c\\" },
    { "newlines", "line one\nline two\n" },
    { "tab and carriage return", "a\tb\rc" },
    { "glob star", "*" },
    { "glob question mark", "?" },
    { "glob brackets", "[a-z]*" },
    { "tilde", "~" },
    { "tilde user", "~root/x" },
    { "leading dash", "-n" },
    { "double dash", "--" },
    { "semicolon", "a; echo pwned" },
    { "pipe", "a | cat" },
    { "ampersands", "a & b && c" },
    { "hash", "# not a comment" },
    { "redirections", "> /dev/null < /dev/null 2>&1" },
    { "braces and assignment", "{a,b} X=1" },
    { "printf format", "%s %d %%" },
    { "quote then substitution", "'$(echo pwned)'" },
    { "non-ASCII UTF-8", "Grüße ✓ 日本" },
    { "lone 0xff byte", "\xff" },
    { "invalid UTF-8 continuation", "a\x80z" },
};

// GoogleTest finds this function by argument type and then prints the readable name instead of the
// object's bytes.
void PrintTo(const HostileText& c, std::ostream* out)
{
    *out << c.name;
}

class ShellWordTest : public testing::TestWithParam<HostileText> { };

// Printing the word and counting the words it makes shows that the shell sees
// exactly one word holding exactly the original bytes.
TEST_P(ShellWordTest, ComesBackFromTheShellByteForByte)
{
    const std::string& text = GetParam().text;
    const std::string word = orvane::shellWord(text);
    // For "it's" the expected output is it's, a line break and 1. The -- keeps set from reading a
    // word such as -n as an option. An empty text left unquoted would give a count of 0.
    const auto result = runShell("printf %s " + word + "; set -- " + word + "; printf '\\n%s' \"$#\"");
    ASSERT_TRUE(result.has_value()) << "the shell did not finish";
    EXPECT_EQ(result->status, 0) << "command line: " << word;
    EXPECT_EQ(result->output, text + "\n1") << "command line: " << word;
}

INSTANTIATE_TEST_SUITE_P(HostileTexts, ShellWordTest, testing::ValuesIn(kHostileTexts),
    [](const testing::TestParamInfo<HostileText>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "single quote" becomes
        // single_quote.
        std::string name;
        for (char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

} // namespace
