#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// How long a download may take in all, and how slowly it may come: a server
// that sends a byte now and then passes any silence limit.
struct TransferBounds {
    std::chrono::milliseconds deadline = std::chrono::minutes(10);
    // The lowest rate holds on average from this moment on.
    std::chrono::milliseconds rateGrace = std::chrono::seconds(30);
    // Bytes a second.
    std::uint64_t lowestRate = 4096;
};

// Why a transfer that has run for `elapsed` and brought `arrived` bytes must
// end now, or none while it keeps within `bounds`.
inline std::optional<std::string> transferOverrun(
    const TransferBounds& bounds, std::chrono::steady_clock::duration elapsed, std::uint64_t arrived)
{
    if (elapsed >= bounds.deadline)
        return "the transfer did not finish within " + std::to_string(bounds.deadline.count()) + " ms";
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (elapsed >= bounds.rateGrace
        && static_cast<double>(arrived) < static_cast<double>(bounds.lowestRate) * seconds)
        return "the transfer came slower than " + std::to_string(bounds.lowestRate) + " bytes a second";
    return std::nullopt;
}

} // namespace orvane
