#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::zigbee {

// The receiver's generation as its tools speak it: v1 the first generation
// (zigbeefirmwareupdate), v2 the third (ZigbeeUtilsV2).
enum class SerialProtocolVersion { v1, v2 };

inline constexpr std::string_view kReceiverModel = "Orvane Receiver";
inline constexpr std::string_view kReceiver3Model = "Orvane Receiver 3";

// One supported receiver model as the port listing shows it.
struct DongleEntryMatchers {
    std::string productID;
    std::string vendorID;
    std::string portPrefix;
    std::string useModelName;
    SerialProtocolVersion useProtocol;
};

// The detected receiver.
struct DongleEntry {
    std::string devicePath;
    std::string modelName;
    SerialProtocolVersion serialProtocol = SerialProtocolVersion::v1;
    std::optional<std::string> firmwareVersion;

    bool operator==(const DongleEntry&) const = default;
};

// Both supported models, first generation first.
const std::vector<DongleEntryMatchers>& standardDongleMatchers();

// Splits at every newline character (LF, VT, FF, CR, NEL, U+2028, U+2029);
// CR LF is two separators with an empty line between. Empty lines stay.
std::vector<std::string> splitLines(std::string_view text);

// Runs iotool (blocking: never on the main thread) and gives its output's
// lines, or none when it could not run or its output is not UTF-8.
std::optional<std::vector<std::string>> listSerialPorts(const std::string& iotoolPath);

// The first line that holds a rule's "product,vendor,prefix" key, ignoring
// case; for one line the first rule wins.
std::optional<DongleEntry> matchDongleEntry(
    const std::vector<std::string>& lines, const std::vector<DongleEntryMatchers>& dongleMatchers);

// "/dev/cu." and the line without its first ten characters (the two ids and
// their commas).
std::string devicePathForPortLine(std::string_view line);

} // namespace orvane::zigbee
