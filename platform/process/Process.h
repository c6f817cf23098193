#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace orvane::process {

struct ProcessResult {
    // The exit code, or the signal number when the process was killed by a signal.
    int exitStatus = 0;
    bool signaled = false;
    std::string output;
};

// Starts `program` directly (no shell, no search of PATH) with `arguments`,
// its standard output on a pipe that is read to its end while it runs, and
// standard input, standard error, environment and working directory
// inherited; waits for it to exit. Signals start at their defaults in the
// program. A program that cannot be started is a failure. Safe to call from
// many threads at once.
Expected<ProcessResult> run(const std::string& program, const std::vector<std::string>& arguments);

// The same, handing the output to `sink` piece by piece as it is read instead
// of keeping it (`output` of the result stays empty).
using OutputSink = std::function<void(std::string_view piece)>;
Expected<ProcessResult> run(
    const std::string& program, const std::vector<std::string>& arguments, const OutputSink& sink);

// Starts `program` like `run`, with standard output inherited too, and
// returns once it has been executed, without waiting for it: it is not our
// child, so no zombie of it remains with us.
Expected<void> startDetached(const std::string& program, const std::vector<std::string>& arguments);

} // namespace orvane::process
