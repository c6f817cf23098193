#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The transport's own domain for connections that break or cannot be made.
inline constexpr const char* OrvaneXPCErrorDomain = "OrvaneXPCErrorDomain";
inline constexpr int64_t XPCConnectionInterrupted = 4097;
inline constexpr int64_t XPCConnectionInvalid = 4099;
// The description of a right refused because its client is in no active
// session of a seat (a text console, ssh, su).
inline constexpr const char* kRefusedOutsideActiveSession
    = "The request does not come from an active session.";

// The error value that completions and replies carry.
struct ErrorValue {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    bool operator==(const ErrorValue&) const = default;

    static ErrorValue osStatus(int64_t status);
    static ErrorValue osStatus(int64_t status, std::string description);
    static ErrorValue posix(int64_t code);
    static ErrorValue transport(int64_t code, std::string description);
};

using OptionalError = std::optional<ErrorValue>;

// "domain code: description", for log lines and test messages.
std::string describe(const OptionalError& error);

} // namespace orvane
