#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "app/zigbee/ReceiverTools.h"

namespace orvane::zigbee {

// GoogleTest finds this through the namespace of its argument, so it must stay in orvane::zigbee
// and outside the unnamed namespace below. It makes failed comparisons of entries readable.
void PrintTo(const DongleEntry& entry, std::ostream* out)
{
    *out << "{" << entry.devicePath << ", " << entry.modelName << ", "
         << (entry.serialProtocol == SerialProtocolVersion::v1 ? "v1" : "v2") << ", "
         << entry.firmwareVersion.value_or("(none)") << "}";
}

namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, SplitsAtEveryNewlineCharacter)
{
    struct Case {
        std::string text;
        Lines lines;
    };
    // Each break character ends a line, so n breaks give n + 1 lines and an empty text gives one
    // empty line. CR LF counts as two breaks, which puts an empty line between a and b. Besides CR
    // and LF, vertical tab, form feed and the UTF-8 forms of U+0085, U+2028 and U+2029 break
    // lines. The literals are cut in pieces because a hex escape swallows following hex digits:
    // \x0b and a c in one literal would be read as a single number.
    const Case cases[] = {
        { "", { "" } },
        { "a", { "a" } },
        { "a\n", { "a", "" } },
        { "a\nb", { "a", "b" } },
        { "a\r\nb", { "a", "", "b" } },
        { "a\rb\x0b"
          "c\x0c"
          "d",
            { "a", "b", "c", "d" } },
        { "a\xc2\x85"
          "b\xe2\x80\xa8"
          "c\xe2\x80\xa9"
          "d",
            { "a", "b", "c", "d" } },
        { "\n\n", { "", "", "" } },
        { "caf\xc3\xa9\n", { "caf\xc3\xa9", "" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
}

TEST(MatchDongleEntry, FindsTheFirstSupportedReceiver)
{
    const auto& rules = standardDongleMatchers();
    const DongleEntry r1 { "/dev/cu.usbserial-A1B2C3", "Orvane Receiver", SerialProtocolVersion::v1,
        std::nullopt };
    const DongleEntry r3 { "/dev/cu.usbmodem14101", "Orvane Receiver 3", SerialProtocolVersion::v2,
        std::nullopt };
    struct Case {
        const char* name;
        Lines lines;
        std::optional<DongleEntry> entry;
    };
    // The ids and the start of the port name are searched for without regard to case and anywhere
    // in the line, while the path is made by dropping the first ten characters. With a leading
    // space those ten are " 6015,0403", so the second comma stays in the path. The order of the
    // lines decides before the order of the rules. The firmware version stays empty, as a port
    // line does not tell it.
    const Case cases[] = {
        { "first generation", { "6015,0403,usbserial-A1B2C3" }, r1 },
        { "case ignored, path kept", { "8840,248A,USBMODEM14101" },
            DongleEntry {
                "/dev/cu.USBMODEM14101", "Orvane Receiver 3", SerialProtocolVersion::v2, std::nullopt } },
        { "earlier line wins", { "8840,248a,usbmodem14101", "x", "6015,0403,usbserial-A1B2C3" }, r3 },
        { "wrong prefix for the ids", { "6015,0403,usbmodem1" }, std::nullopt },
        { "key later in the line", { " 6015,0403,usbserial-A1B2C3" },
            DongleEntry {
                "/dev/cu.,usbserial-A1B2C3", "Orvane Receiver", SerialProtocolVersion::v1, std::nullopt } },
        { "carriage returns", splitLines("0000,0000,debug\r6015,0403,usbserial-A1B2C3\r"), r1 },
        { "CR LF", splitLines("0000,0000,debug\r\n6015,0403,usbserial-A1B2C3\r\n"), r1 },
        { "empty output", splitLines(""), std::nullopt },
        { "no lines", {}, std::nullopt },
        { "other devices only", { "0000,0000,Bluetooth-Incoming-Port", "" }, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchDongleEntry(c.lines, rules), c.entry);
    }
}

TEST(MatchDongleEntry, ForOneLineTheFirstRuleWins)
{
    std::vector<DongleEntryMatchers> rules = standardDongleMatchers();
    rules.push_back({ "6015", "0403", "usbser", "Other", SerialProtocolVersion::v2 });
    // Moves the added rule to the front. Index 2 is that rule only while the standard list has two
    // entries; a longer list needs another index here. Its shorter start "usbser" fits the same
    // line as the standard rule, so the order alone decides.
    std::swap(rules[0], rules[2]);
    EXPECT_EQ(matchDongleEntry({ "6015,0403,usbserial-1" }, rules)->modelName, "Other");
}

TEST(DevicePathForPortLine, DropsTenCharactersNotBytes)
{
    EXPECT_EQ(devicePathForPortLine("6015,0403,usbserial-A1B2C3"), "/dev/cu.usbserial-A1B2C3");
    // The ids and both commas are exactly ten characters (4 + 1 + 4 + 1), which leaves an empty
    // port name. Shorter lines give the same result and no error.
    EXPECT_EQ(devicePathForPortLine("6015,0403,"), "/dev/cu.");
    EXPECT_EQ(devicePathForPortLine("short"), "/dev/cu.");
    EXPECT_EQ(devicePathForPortLine(""), "/dev/cu.");
    // Two-, three- and four-byte characters among the first ten.
    EXPECT_EQ(devicePathForPortLine("\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c"
                                    "4567890port"),
        "/dev/cu.port");
}

TEST(ReceiverTools, EveryVariablePartIsOneShellWord)
{
    const std::string tool = "/Apps/Orvane Tamrix/Resources/dvcosx/tool";
    const std::string device = "/dev/cu.usb'; rm -rf /";
    EXPECT_EQ(firmwareVersionCommand(tool, SerialProtocolVersion::v1, device),
        "sudo '/Apps/Orvane Tamrix/Resources/dvcosx/tool' -currentversion -d '/dev/cu.usb'\\''; rm -rf /'");
    EXPECT_EQ(firmwareVersionCommand(tool, SerialProtocolVersion::v2, "/dev/cu.x"),
        "sudo '/Apps/Orvane Tamrix/Resources/dvcosx/tool' dongle exec -op version -dev '/dev/cu.x'");
    EXPECT_EQ(firmwareUpdateArguments(tool, SerialProtocolVersion::v1, "/dev/cu.x", "/tmp/a b/$f.bin"),
        (std::vector<std::string> { tool, "-f", "/tmp/a b/$f.bin", "-d", "/dev/cu.x" }));
    EXPECT_EQ(firmwareUpdateArguments(tool, SerialProtocolVersion::v2, "/dev/cu.x", "/tmp/f"),
        (std::vector<std::string> {
            tool, "dongle", "exec", "-op", "upgrade-firmware", "-dev", "/dev/cu.x", "-in", "/tmp/f" }));
    EXPECT_EQ(pairingBackupCommand("/t", "/dev/cu.x", "b`x`"), "sudo '/t' -d '/dev/cu.x' -backup 'b`x`'");
    EXPECT_EQ(pairingRestoreCommand("/t", "/dev/cu.x", "/b/f"), "sudo '/t' -d '/dev/cu.x' -restore '/b/f'");
}

TEST(FirmwareList, ParsesTwoLinesAndAnOptionalChecksumOfA2xxAnswer)
{
    const std::string sum = "ff766afb0fd4ea1058070abb031368ce8769eafb5fba696c3c4e902bc6a5aa76";
    std::string upper = sum;
    std::transform(
        upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        const char* name;
        std::optional<std::string> body;
        int status;
        std::optional<VersionFilenamePairs> list;
        BodyLength length = BodyLength::announced;
    };
    const auto unannounced = BodyLength::unannounced;
    const Case cases[] = {
        { "two lines", "2.0.3.0\nfw.bin", 200, VersionFilenamePairs { "2.0.3.0", "fw.bin", std::nullopt } },
        { "each of CR LF a break", "2.0.3.0\r\nfw.bin\r\n", 200,
            VersionFilenamePairs { "2.0.3.0", "", "fw.bin" } },
        { "further lines ignored", "2.0.3.0\nfw.bin\n\nnotes", 200,
            VersionFilenamePairs { "2.0.3.0", "fw.bin", std::nullopt } },
        { "one line and a break", "2.0.3.0\n", 200, VersionFilenamePairs { "2.0.3.0", "", std::nullopt } },
        { "one line", "2.0.3.0", 200, std::nullopt },
        { "empty body", "", 200, std::nullopt },
        { "no body", std::nullopt, 0, std::nullopt },
        { "not UTF-8", "2.0.3.0\n\xff.bin\n", 200, std::nullopt },
        { "checksum", "2.0.3.0\nfw.bin\n" + sum + "\n", 200,
            VersionFilenamePairs { "2.0.3.0", "fw.bin", sum } },
        { "third line kept as written", "2.0.3.0\nfw.bin\nnotes", 200,
            VersionFilenamePairs { "2.0.3.0", "fw.bin", "notes" } },
        { "error page", "<html>\n<head><title>404 Not Found</title></head>\n</html>\n", 404, std::nullopt },
        { "server error", "2.0.3.0\nfw.bin\n", 500, std::nullopt },
        // Without an announced length only a last line break shows the end.
        { "unannounced, whole", "2.0.3.0\nfw.bin\n" + sum + "\n", 200,
            VersionFilenamePairs { "2.0.3.0", "fw.bin", sum }, unannounced },
        { "unannounced, CR LF", "2.0.3.0\r\nfw.bin\r\n", 200,
            VersionFilenamePairs { "2.0.3.0", "", "fw.bin" }, unannounced },
        { "unannounced, cut in the checksum", "2.0.3.0\nfw.bin\n" + sum.substr(0, 20), 200, std::nullopt,
            unannounced },
        { "unannounced, cut before a break", "2.0.3.0\nfw.bin", 200, std::nullopt, unannounced },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseFirmwareList(c.body, c.status, c.length), c.list);
    }
}

// A third line asks for a checksum; one that is not a SHA-256 is never read as "no checksum".
TEST(FirmwareList, AThirdLineMustBeASha256)
{
    const std::string sum = "ff766afb0fd4ea1058070abb031368ce8769eafb5fba696c3c4e902bc6a5aa76";
    struct Case {
        const char* name;
        std::optional<std::string> line;
        bool malformed;
        std::optional<std::string> sha256;
    };
    const Case cases[] = {
        { "none", std::nullopt, false, std::nullopt },
        { "lower case", sum, false, sum },
        { "upper case", "FF766AFB0FD4EA1058070ABB031368CE8769EAFB5FBA696C3C4E902BC6A5AA76", false, sum },
        { "63 digits", sum.substr(1), true, std::nullopt },
        { "65 digits", sum + "0", true, std::nullopt },
        { "trailing space", sum + " ", true, std::nullopt },
        { "leading space", " " + sum, true, std::nullopt },
        { "not hex", "g" + sum.substr(1), true, std::nullopt },
        { "notes", "release notes", true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checksum = firmwareChecksum(VersionFilenamePairs { "1", "fw.bin", c.line });
        EXPECT_EQ(checksum.malformed, c.malformed);
        EXPECT_EQ(checksum.sha256, c.sha256);
    }
}

TEST(FirmwareVersionReply, StartsWithADigitWithoutSurroundingLineBreaks)
{
    struct Case {
        std::optional<std::string> output;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        { "2.0.3.0\n", "2.0.3.0" },
        { "2.0.3.0\r\n\n", "2.0.3.0" },
        { "2.0.3.0 beta \n", "2.0.3.0 beta " },
        { "3.1.4.0\xe2\x80\xa8", "3.1.4.0" },
        { "\n2.0.3.0", std::nullopt },
        { "v2.0.3.0", std::nullopt },
        { " 2.0.3.0", std::nullopt },
        { "ERROR: device not configured\n", std::nullopt },
        { "", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseFirmwareVersionReply(c.output), c.version) << c.output.value_or("(none)");
}

TEST(LatestFirmwareVersion, FollowsTheGenerationAndKeeps2021)
{
    const VersionFilenamePairs r1 { "2.0.3.0", "r1.bin", std::nullopt };
    const VersionFilenamePairs r3 { "3.1.4.0", "r3.bin", std::nullopt };
    auto entry = [](SerialProtocolVersion protocol, std::optional<std::string> version) {
        return DongleEntry { "/dev/cu.x", "m", protocol, std::move(version) };
    };
    using P = SerialProtocolVersion;
    struct Case {
        DongleEntry entry;
        std::optional<VersionFilenamePairs> r1, r3;
        std::optional<std::string> latest;
    };
    const Case cases[] = {
        { entry(P::v1, "2.0.2.9"), r1, r3, "2.0.3.0" },
        { entry(P::v1, std::nullopt), r1, r3, "2.0.3.0" },
        { entry(P::v1, "2.0.2.9"), std::nullopt, r3, std::nullopt },
        { entry(P::v1, "2.0.2.1"), r1, r3, "2.0.2.1" },
        { entry(P::v1, "2.0.2.1"), std::nullopt, std::nullopt, "2.0.2.1" },
        { entry(P::v2, "2.0.2.1"), r1, r3, "3.1.4.0" },
        { entry(P::v2, "3.0"), r1, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(latestFirmwareVersion(c.entry, c.r1, c.r3), c.latest) << ::testing::PrintToString(c.entry);
}

TEST(FirmwareCheck, OffersAndReportsByEqualityOnly)
{
    auto entry = [](std::optional<std::string> version) {
        return std::optional(DongleEntry { "/dev/cu.x", "m", SerialProtocolVersion::v1, std::move(version) });
    };
    struct Case {
        const char* name;
        std::optional<DongleEntry> entry;
        std::optional<std::string> latest;
        bool available;
        std::optional<std::string_view> message;
    };
    const Case cases[] = {
        { "no receiver", std::nullopt, "2.0.3.0", false, "Please ensure your Orvane Receiver is connected." },
        { "no list", entry("2.0.2.9"), std::nullopt, false,
            "No latest firmware information found on the server." },
        { "no version", entry(std::nullopt), "2.0.3.0", true, std::nullopt },
        { "latest", entry("2.0.3.0"), "2.0.3.0", false, "Your firmware is the latest version." },
        { "older", entry("2.0.2.9"), "2.0.3.0", true, std::nullopt },
        { "newer than the list", entry("2.0.3.0"), "2.0.2.9", true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isFirmwareUpdateAvailable(c.entry, c.latest), c.available);
        EXPECT_EQ(firmwareCheckResult(c.entry, c.latest), c.message);
    }
}

TEST(FirmwareUpdateErrorMessage, TakesTheFirstUpperCaseErrorLine)
{
    struct Case {
        std::optional<std::string> output;
        std::optional<std::string> message;
    };
    // The first line with ERROR in upper case wins, wherever the word stands in it, and is
    // returned without its line break. Only the exact line "ERROR: device not configured" is
    // reworded; a capital D or a trailing blank is enough to get the line back unchanged. Without
    // such a line there is no message.
    const Case cases[] = {
        { std::nullopt, std::nullopt },
        { "", std::nullopt },
        { "Writing\nERROR: device not configured\n", "Firmware update error: Device not configured." },
        { "ERROR: Device not configured", "ERROR: Device not configured" },
        { "ERROR: device not configured ", "ERROR: device not configured " },
        { "x ERROR: flash\nERROR: device not configured", "x ERROR: flash" },
        { "an error occurred\nerror: device not configured", std::nullopt },
        { "Writing\r\nERROR: verify failed\r\n", "ERROR: verify failed" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(firmwareUpdateErrorMessage(c.output), c.message) << c.output.value_or("(none)");
}

// Our own name, so that nothing the server chose reaches the tool's output;
// only the last component's extension is kept, in lower case.
TEST(FirmwareSaveName, IsOursWithTheFilesExtension)
{
    struct Case {
        std::string filename;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        { "fw.bin", "firmware.bin" },
        { "OrvaneReceiver3-3.1.4.0.ozf", "firmware.ozf" },
        { "releases/2/fw.bin", "firmware.bin" },
        { "../../etc/fw.bin", "firmware.bin" },
        { "dir/fw.bin/", "firmware.bin" },
        { "fw.OZF", "firmware.ozf" },
        { "SUCCESS", "firmware" },
        { "fw.SUCCESS", "firmware.success" },
        { "fw.a b", "firmware" },
        { "fw.$(x)", "firmware" },
        { "fw.verylongextension", "firmware" },
        { "fw.", "firmware" },
        { ".hidden", "firmware" },
        { "", std::nullopt },
        { "/", std::nullopt },
        { "..", std::nullopt },
        { "a/.", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(firmwareSaveName(c.filename), c.name) << c.filename;
}

TEST(FirmwareRules, ListURLsAndChecksum)
{
    // The host is inserted as it stands, including a port.
    EXPECT_EQ(latestFirmwareListURL("Orvane Receiver", "127.0.0.1:4433"),
        "https://127.0.0.1:4433/zigbeefirmware/latest_zigbeefirmware.txt");
    EXPECT_EQ(latestFirmwareListURL("Orvane Receiver 3", "fw.example"),
        "https://fw.example/zigbeefirmware_rev3/or3-latest-firmware.txt");
    // Model names must match completely and in case: "Orvane Receiver 2" starts like a known model
    // and still has no list.
    EXPECT_EQ(latestFirmwareListURL("orvane receiver", "fw.example"), std::nullopt);
    EXPECT_EQ(latestFirmwareListURL("Orvane Receiver 2", "fw.example"), std::nullopt);
    // The digest comes in lower-case hex, the same form in which parseFirmwareList returns
    // checksums.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace orvane::zigbee
