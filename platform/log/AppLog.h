#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane::log {

// The application's log: standard error and the system log. Any thread.
void appLog(std::string_view text);

// A line for standard output, in the log's format. Any thread.
void appOutput(std::string_view text);

// Tests read what the application logs; none restores the default.
using Sink = std::function<void(std::string_view text)>;
void setAppLogSink(Sink sink);

} // namespace orvane::log
