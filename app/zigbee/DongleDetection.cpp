#include "app/zigbee/DongleDetection.h"

#include <algorithm>
#include <cctype>

#include "app/zigbee/ReceiverTools.h"
#include "shared/Utf8.h"

namespace orvane::zigbee {

namespace {

// Length in bytes of a newline character starting at `i`, or 0.
std::size_t newlineLength(std::string_view text, std::size_t i)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x0a && byte <= 0x0d)
        return 1;
    // NEL is the two bytes C2 85 in UTF-8. The length check keeps a sequence cut off at the end
    // from being read past the text.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
        && (static_cast<unsigned char>(text[i + 2]) == 0xa8
            || static_cast<unsigned char>(text[i + 2]) == 0xa9))
        return 3;
    return 0;
}

// Both keys are ASCII, and no other character lower-cases to one of their
// letters, so ASCII folding matches what full folding would.
std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

const std::vector<DongleEntryMatchers>& standardDongleMatchers()
{
    static const std::vector<DongleEntryMatchers> matchers = {
        { "6015", "0403", "usbserial", std::string(kReceiverModel), SerialProtocolVersion::v1 },
        { "8840", "248a", "usbmodem", std::string(kReceiver3Model), SerialProtocolVersion::v2 },
    };
    return matchers;
}

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t length = newlineLength(text, i)) {
            lines.emplace_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    // The rest is added even when empty: "a\n" gives "a" and "", and an empty text gives one empty
    // line.
    lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::vector<std::string>> listSerialPorts(const std::string& iotoolPath)
{
    auto output = runUserTool(iotoolPath);
    if (!output || !isValidUtf8(*output))
        return std::nullopt;
    return splitLines(*output);
}

std::optional<DongleEntry> matchDongleEntry(
    const std::vector<std::string>& lines, const std::vector<DongleEntryMatchers>& dongleMatchers)
{
    for (const auto& line : lines) {
        const std::string lowerLine = lowered(line);
        for (const auto& rule : dongleMatchers) {
            // The first standard rule gives "6015,0403,usbserial", which may stand anywhere in the
            // line.
            const std::string key = lowered(rule.productID + "," + rule.vendorID + "," + rule.portPrefix);
            // The path comes from the line as listed, not from the lowered copy, so the port name
            // keeps its case. The firmware version is still unknown here and stays empty.
            if (lowerLine.find(key) != std::string::npos)
                return DongleEntry { devicePathForPortLine(line), rule.useModelName, rule.useProtocol,
                    std::nullopt };
        }
    }
    return std::nullopt;
}

std::string devicePathForPortLine(std::string_view line)
{
    // Ten characters, not bytes: UTF-8 continuation bytes belong to the
    // character before them.
    std::size_t i = 0;
    // For "6015,0403,usbserial-110" this drops "6015,0403," and the result is
    // "/dev/cu.usbserial-110". A line of ten characters or fewer leaves just "/dev/cu.".
    for (int dropped = 0; dropped < 10 && i < line.size(); ++dropped) {
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80)
            ++i;
    }
    return "/dev/cu." + std::string(line.substr(i));
}

} // namespace orvane::zigbee
