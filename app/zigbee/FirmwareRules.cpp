#include "app/zigbee/FirmwareRules.h"

#include <algorithm>
#include <cctype>

#include "shared/Utf8.h"

namespace orvane::zigbee {

namespace {

bool isNewline(char c)
{
    return c >= 0x0a && c <= 0x0d;
}

// SHA-256 has 32 bytes, hence 64 hex digits; either case is accepted.
bool isSha256Hex(std::string_view text)
{
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Newline characters at either end, including NEL, U+2028 and U+2029.
std::string_view trimNewlines(std::string_view text)
{
    // Each pass removes one newline character, so mixed runs such as CR LF go completely. Spaces
    // and tabs stop the loop and stay.
    for (;;) {
        if (!text.empty() && isNewline(text.front()))
            text.remove_prefix(1);
        else if (text.starts_with("\xc2\x85"))
            text.remove_prefix(2);
        else if (text.starts_with("\xe2\x80\xa8") || text.starts_with("\xe2\x80\xa9"))
            text.remove_prefix(3);
        else
            break;
    }
    for (;;) {
        if (!text.empty() && isNewline(text.back()))
            text.remove_suffix(1);
        else if (text.ends_with("\xc2\x85"))
            text.remove_suffix(2);
        else if (text.ends_with("\xe2\x80\xa8") || text.ends_with("\xe2\x80\xa9"))
            text.remove_suffix(3);
        else
            break;
    }
    return text;
}

} // namespace

std::optional<std::string> latestFirmwareListURL(std::string_view modelName, const std::string& host)
{
    if (modelName == kReceiverModel)
        return "https://" + host + std::string(kR1FirmwareListPath);
    if (modelName == kReceiver3Model)
        return "https://" + host + std::string(kR3FirmwareListPath);
    return std::nullopt;
}

std::optional<VersionFilenamePairs> parseFirmwareList(
    const std::optional<std::string>& body, int httpStatus, BodyLength length)
{
    if (httpStatus < 200 || httpStatus > 299 || !body || !isValidUtf8(*body))
        return std::nullopt;
    const auto lines = splitLines(*body);
    if (lines.size() < 2 || (length == BodyLength::unannounced && !lines.back().empty()))
        return std::nullopt;
    VersionFilenamePairs list { lines[0], lines[1], std::nullopt };
    if (lines.size() >= 3 && !lines[2].empty())
        list.Checksum = lines[2];
    return list;
}

std::optional<std::string> parseFirmwareVersionReply(const std::optional<std::string>& output)
{
    // The digit test runs before trimming, so a reply that begins with a newline gives none, while
    // "2.0.1\n" gives "2.0.1".
    if (!output || output->empty() || !std::isdigit(static_cast<unsigned char>(output->front())))
        return std::nullopt;
    return std::string(trimNewlines(*output));
}

std::optional<std::string> latestFirmwareVersion(const DongleEntry& entry,
    const std::optional<VersionFilenamePairs>& latestR1Firmware,
    const std::optional<VersionFilenamePairs>& latestR3Firmware)
{
    // The protocol alone picks the list: a v2 receiver never falls back to the first generation's
    // list, nor a v1 receiver to the third's.
    if (entry.serialProtocol == SerialProtocolVersion::v2)
        return latestR3Firmware ? std::optional(latestR3Firmware->Version) : std::nullopt;
    // An empty firmwareVersion does not equal the constant, so a receiver with an unknown version
    // goes on to the list.
    if (entry.firmwareVersion == kFinalR1Version)
        return std::string(kFinalR1Version);
    return latestR1Firmware ? std::optional(latestR1Firmware->Version) : std::nullopt;
}

bool isFirmwareUpdateAvailable(
    const std::optional<DongleEntry>& entry, const std::optional<std::string>& latestVersion)
{
    if (!entry || !latestVersion)
        return false;
    // A receiver whose version is unknown is offered the latest one.
    if (!entry->firmwareVersion)
        return true;
    return *entry->firmwareVersion != *latestVersion;
}

std::optional<std::string_view> firmwareCheckResult(
    const std::optional<DongleEntry>& entry, const std::optional<std::string>& latestVersion)
{
    if (!entry)
        return "Please ensure your Orvane Receiver is connected.";
    if (!latestVersion)
        return "No latest firmware information found on the server.";
    if (entry->firmwareVersion && *entry->firmwareVersion == *latestVersion)
        return "Your firmware is the latest version.";
    // Reached when the receiver's version is unknown or differs from the latest, which are the
    // same cases where isFirmwareUpdateAvailable gives true.
    return std::nullopt;
}

std::optional<std::string> firmwareUpdateErrorMessage(const std::optional<std::string>& output)
{
    if (!output)
        return std::nullopt;
    for (const auto& line : splitLines(*output)) {
        if (line.find("ERROR") == std::string::npos)
            continue;
        // The whole line must match, so a longer line that merely contains this text is returned
        // as the tool wrote it.
        if (line == kDeviceNotConfiguredLine)
            return std::string(kDeviceNotConfiguredMessage);
        return line;
    }
    return std::nullopt;
}

std::optional<std::string> firmwareSaveName(std::string_view filename)
{
    while (filename.size() > 1 && filename.ends_with('/'))
        filename.remove_suffix(1);
    if (auto slash = filename.rfind('/'); slash != std::string_view::npos)
        filename.remove_prefix(slash + 1);
    if (filename.empty() || filename == "." || filename == "..")
        return std::nullopt;
    // The tool echoes the path and its output is searched for "SUCCESS":
    // only a short extension of letters and digits, in lower case, is kept.
    std::string name = "firmware";
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return name;
    const auto extension = filename.substr(dot + 1);
    if (extension.empty() || extension.size() > 8
        || !std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c); }))
        return name;
    name += '.';
    for (unsigned char c : extension)
        name += static_cast<char>(std::tolower(c));
    return name;
}

FirmwareChecksum firmwareChecksum(const VersionFilenamePairs& list)
{
    if (!list.Checksum)
        return {};
    if (!isSha256Hex(*list.Checksum))
        return { true, std::nullopt };
    std::string checksum = *list.Checksum;
    std::transform(checksum.begin(), checksum.end(), checksum.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return { false, std::move(checksum) };
}

} // namespace orvane::zigbee
