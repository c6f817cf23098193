#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace orvane::bench {

// Prints the usual table and keeps each benchmark's real time per iteration
// and its counters, keyed by its registered name (without "/iterations:N").
// With repetitions the median stands for the benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved output reads plainly.
    RatioReporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            const auto& name = run.run_name.function_name;
            if (run.error_occurred) {
                failed.insert(name);
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // One repetition among several: its median follows.
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
                continue;
            times[name] = run.GetAdjustedRealTime();
            for (const auto& [counter, value] : run.counters)
                counters[name][counter] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> counters;
    // Benchmarks that reported an error; their figures are not to be used.
    std::set<std::string> failed;
};

// Google Benchmark's own start, with the repetitions of all benchmarks in
// random order unless the command line says otherwise, so that a change in
// the shared machine's load falls on both sides of a ratio alike. Returns the
// arguments it left.
inline std::vector<char*> initializeInterleaved(int argc, char** argv)
{
    static std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> arguments(argv, argv + argc);
    bool given = false;
    for (const char* argument : arguments)
        given = given || std::string_view(argument).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    if (!given)
        arguments.insert(arguments.begin() + 1, interleaving.data());
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    arguments.resize(static_cast<std::size_t>(count));
    return arguments;
}

// One line per goal, for anyone to read off the output.
inline void printRatio(const char* name, double value)
{
    std::printf("ratio %s %.3f\n", name, value);
}

} // namespace orvane::bench
