// What reaches the Firmware and Zigbee tabs from outside: the first byte picks
// a latest-firmware list, the receiver tool's version reply, its update
// output, or iotool's port listing. A firmware file name from a list is saved
// under a plain name in its folder or not at all.
#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace orvane::zigbee;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(fuzz::textOf(data + 1, size - 1));
    switch (data[0] % 4) {
    case 0:
        if (const auto list = parseFirmwareList(text, 200)) {
            if (const auto name = firmwareSaveName(list->Filename)) {
                FUZZ_REQUIRE(!name->empty() && *name != "." && *name != "..");
                FUZZ_REQUIRE(name->find('/') == std::string::npos);
            }
            const DongleEntry r1 { "/dev/cu.x", std::string(kReceiverModel), SerialProtocolVersion::v1,
                "2.0.1.0" };
            const auto latest = latestFirmwareVersion(r1, list, list);
            (void)firmwareCheckResult(r1, latest);
            (void)isFirmwareUpdateAvailable(r1, latest);
        }
        (void)parseFirmwareList(text, 404);
        break;
    case 1:
        if (const auto version = parseFirmwareVersionReply(text))
            FUZZ_REQUIRE(!version->empty());
        break;
    case 2:
        if (const auto message = firmwareUpdateErrorMessage(text))
            FUZZ_REQUIRE(!message->empty());
        break;
    case 3: {
        const auto lines = splitLines(text);
        if (const auto entry = matchDongleEntry(lines, standardDongleMatchers()))
            FUZZ_REQUIRE(entry->devicePath.starts_with("/dev/cu."));
        for (const auto& line : lines)
            (void)devicePathForPortLine(line);
        break;
    }
    }
    return 0;
}
