#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::log {

// "YYYY-MM-DD HH:MM:SS.mmm process[PID] message", the platform's log line.
std::string formatLine(
    std::string_view process, long pid, std::chrono::system_clock::time_point when, std::string_view message);

// Writes one line to standard error (or `fd`) in a single write, so that
// lines of several threads never interleave.
void writeLine(std::string_view process, std::string_view message);
void writeLine(int fd, std::string_view process, std::string_view message);

// The way the platform prints a byte buffer: its length and its bytes in hex.
std::string describeBytes(std::string_view bytes);

} // namespace orvane::log
