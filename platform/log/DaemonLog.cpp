#include "platform/log/DaemonLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "shared/Hex.h"

namespace orvane::log {

std::string formatLine(
    std::string_view process, long pid, std::chrono::system_clock::time_point when, std::string_view message)
{
    using namespace std::chrono;
    // The fraction of the second: 1,700,000,000,123 ms since the epoch leaves 123.
    const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::time_t seconds = system_clock::to_time_t(when);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string line;
    // The fixed parts take 28 bytes (23 of stamp, 4 of separators, 1 newline), which leaves 12 for
    // the pid.
    line.reserve(message.size() + process.size() + 40);
    line.append(stamp).append(" ").append(process).append("[").append(std::to_string(pid)).append("] ");
    line.append(message);
    // A message that brings its own newline gets no second one.
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    return line;
}

void writeLine(std::string_view process, std::string_view message)
{
    writeLine(STDERR_FILENO, process, message);
}

void writeLine(int fd, std::string_view process, std::string_view message)
{
    const std::string line = formatLine(process, ::getpid(), std::chrono::system_clock::now(), message);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string describeBytes(std::string_view bytes)
{
    auto append = [&](std::string& out, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (i > from && (i - from) % 4 == 0)
                out.push_back(' ');
            appendHex(out, static_cast<std::uint8_t>(bytes[i]));
        }
    };
    std::string out = "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
    // Long buffers show their first 24 and last 8 bytes, as the platform does.
    if (bytes.size() <= 32) {
        append(out, 0, bytes.size());
    } else {
        append(out, 0, 24);
        out += " ... ";
        append(out, bytes.size() - 8, bytes.size());
    }
    out += "}";
    return out;
}

} // namespace orvane::log
