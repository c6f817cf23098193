#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace orvane::bench {

// Prints the usual table and keeps each benchmark's real time per iteration,
// keyed by its registered name (without "/iterations:N").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> times;
};

// One line per goal, for anyone to read off the output.
inline void printRatio(const char* name, double value)
{
    std::printf("ratio %s %.3f\n", name, value);
}

} // namespace orvane::bench
