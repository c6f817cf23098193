#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/zigbee/DongleDetection.h"
#include "platform/crypto/Sha256.h"

namespace orvane::zigbee {

// One published latest-firmware list: version, firmware file name and,
// when the list has a third line that is not empty, that line: the file's
// SHA-256 as the list wrote it (see firmwareChecksum).
struct VersionFilenamePairs {
    std::string Version;
    std::string Filename;
    std::optional<std::string> Checksum;

    bool operator==(const VersionFilenamePairs&) const = default;
};

inline constexpr std::string_view kR1FirmwareListPath = "/zigbeefirmware/latest_zigbeefirmware.txt";
inline constexpr std::string_view kR3FirmwareListPath = "/zigbeefirmware_rev3/or3-latest-firmware.txt";

// The first generation's receivers that report this version keep it: it is
// their latest, whatever the list says.
inline constexpr std::string_view kFinalR1Version = "2.0.2.1";

inline constexpr std::string_view kDeviceNotConfiguredLine = "ERROR: device not configured";

// "https://HOST" and the model's list path; none for any other model name.
std::optional<std::string> latestFirmwareListURL(std::string_view modelName, const std::string& host);

// Whether an answer announced its length. Without one only the connection's
// close ends the body, and a connection cut short closes too.
enum class BodyLength { announced, unannounced };

// A list response: a 2xx status and a UTF-8 body of at least two lines. An
// error page is no list, whatever its lines; so is a body of unannounced
// length whose last line has no line break: it may have been cut anywhere.
std::optional<VersionFilenamePairs> parseFirmwareList(
    const std::optional<std::string>& body, int httpStatus, BodyLength length = BodyLength::announced);

// The version a receiver reports: output whose first character is a digit,
// without the newline characters at both ends.
std::optional<std::string> parseFirmwareVersionReply(const std::optional<std::string>& output);

std::optional<std::string> latestFirmwareVersion(const DongleEntry& entry,
    const std::optional<VersionFilenamePairs>& latestR1Firmware,
    const std::optional<VersionFilenamePairs>& latestR3Firmware);

// Versions are compared for equality only: a receiver that reports a newer
// one than the list is offered the list's.
bool isFirmwareUpdateAvailable(
    const std::optional<DongleEntry>& entry, const std::optional<std::string>& latestVersion);

// What the check reports (English text), or none to leave the message as it is.
std::optional<std::string_view> firmwareCheckResult(
    const std::optional<DongleEntry>& entry, const std::optional<std::string>& latestVersion);

// The first line holding "ERROR" (exact case), as the tool wrote it, or
// "Firmware update error: Device not configured." for the line that says
// exactly that; none without such a line.
std::optional<std::string> firmwareUpdateErrorMessage(const std::optional<std::string>& output);
inline constexpr std::string_view kDeviceNotConfiguredMessage
    = "Firmware update error: Device not configured.";

// The name a firmware file is saved under: "firmware" with the extension of
// the list's file name (its last path component); none when that names no
// file (empty, ".", "..", "/").
std::optional<std::string> firmwareSaveName(std::string_view filename);

using crypto::Sha256;
using crypto::sha256Hex;

// What a list asks of its file: nothing (no third line, or an empty one), or
// the lower-case SHA-256 the file must have. A third line that is not 64 hex
// digits (either case) asks for what no file can give: a failed download,
// never an unchecked one.
struct FirmwareChecksum {
    bool malformed = false;
    std::optional<std::string> sha256;
};
FirmwareChecksum firmwareChecksum(const VersionFilenamePairs& list);

} // namespace orvane::zigbee
