#include <gtest/gtest.h>

#include <cstdlib>

#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "app/zigbee/ReceiverTools.h"
#include "shared/ShellWords.h"
#include "tests/fixtures/SandboxRoot.h"

namespace orvane::zigbee {
namespace {

// The update's command line as root runs it on an image of its own.
std::string firmwareUpdateCommand(const std::string& tool, SerialProtocolVersion protocol,
    const std::string& device, const std::string& image)
{
    std::string line = "sudo";
    for (const auto& word : firmwareUpdateArguments(tool, protocol, device, image))
        line += " " + shellWord(word);
    return line;
}

namespace fs = std::filesystem;
using testing::readFile;
using testing::runShell;
using testing::SandboxRoot;

const std::string kResources = ORVANE_BIN_DIR "/Resources";

class ReceiverToolsTest : public ::testing::Test {
protected:
    // The sandbox is a member and so exists before this body runs. The variable is process-wide,
    // which is why the destructor removes it again before the next test.
    ReceiverToolsTest() { ::setenv("ORVANE_SANDBOX_ROOT", sandbox.root().c_str(), 1); }
    ~ReceiverToolsTest() override { ::unsetenv("ORVANE_SANDBOX_ROOT"); }

    void receiver(const std::string& arguments)
    {
        ASSERT_EQ(runShell(shellWord(ORVANE_SOURCE_DIR "/sandbox/receiver") + " "
                      + shellWord(sandbox.root().string()) + " " + arguments),
            0);
    }
    // A command line as the daemon runs it: /bin/sh with the sandbox's sudo first on PATH.
    std::string asDaemon(const std::string& command)
    {
        // Returns standard output alone: errors are discarded and the exit status is ignored, so
        // tests judge a command by what it prints. The variable is removed for the command, which
        // has to reach the sandbox through PATH.
        const std::string output = (sandbox.root() / "output").string();
        runShell("env -u ORVANE_SANDBOX_ROOT PATH=" + shellWord(sandbox.jobPath()) + " /bin/sh -c "
            + shellWord(command) + " >" + shellWord(output) + " 2>/dev/null");
        return readFile(output);
    }
    // Empty both when the listing fails and when no listed port matches, so a test cannot tell
    // these two apart here.
    std::optional<DongleEntry> detect()
    {
        auto lines = listSerialPorts(*pathForTool(kResources, kIoTool));
        return lines ? matchDongleEntry(*lines, standardDongleMatchers()) : std::nullopt;
    }

    SandboxRoot sandbox;
};

TEST_F(ReceiverToolsTest, DetectsTheReceiverThatIsPluggedIn)
{
    for (auto tool : { kIoTool, kFirmwareUpdateTool, kUtilsV2Tool })
        EXPECT_TRUE(pathForTool(kResources, tool)) << tool;
    EXPECT_EQ(pathForTool(kResources, "missing"), std::nullopt);
    // Without a resource folder there is no path either, even for a tool that exists.
    EXPECT_EQ(pathForTool(std::nullopt, kIoTool), std::nullopt);

    EXPECT_EQ(detect(), std::nullopt) << "unplugged at first";
    receiver("plug r1");
    EXPECT_EQ(detect(),
        (DongleEntry {
            "/dev/cu.usbserial-A1B2C3D4", "Orvane Receiver", SerialProtocolVersion::v1, std::nullopt }));
    // The first receiver is not unplugged before this, yet the third generation alone is what
    // detection then returns.
    receiver("plug r3");
    EXPECT_EQ(detect(),
        (DongleEntry {
            "/dev/cu.usbmodem14101", "Orvane Receiver 3", SerialProtocolVersion::v2, std::nullopt }));
    receiver("unplug");
    EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(ReceiverToolsTest, OutputThatIsNotUtf8IsNoListing)
{
    // The space and the quote in the name check that the path is quoted when the tool is run.
    const auto tool = sandbox.root() / "bin" / "it's iotool";
    // The shell's printf turns \377 into the byte 255, which cannot occur in UTF-8. The good first
    // line does not save the listing; the result is empty as a whole.
    testing::writeFile(tool, "#!/bin/sh\nprintf '6015,0403,usbserial-1\\n\\377\\n'\n", true);
    EXPECT_EQ(listSerialPorts(tool.string()), std::nullopt);
    // Carriage return and line feed each end a line, so one "\r\n" leaves two empty strings after
    // the port.
    testing::writeFile(tool, "#!/bin/sh\nprintf '6015,0403,usbserial-1\\r\\n'\n", true);
    EXPECT_EQ(listSerialPorts(tool.string()), (std::vector<std::string> { "6015,0403,usbserial-1", "", "" }));
}

TEST_F(ReceiverToolsTest, FlashesOnlyAnImageForItsGenerationAtItsDevice)
{
    receiver("plug r1 2.0.2.9");
    const auto firmwareTool = *pathForTool(kResources, kFirmwareUpdateTool);
    const std::string device = "/dev/cu.usbserial-A1B2C3D4";
    const auto r1Image = sandbox.path("/srv/firmware/zigbeefirmware/OrvaneReceiver-2.0.3.0.ozf").string();
    const auto r3Image
        = sandbox.path("/srv/firmware/zigbeefirmware_rev3/OrvaneReceiver3-3.1.4.0.ozf").string();

    EXPECT_EQ(asDaemon(firmwareVersionCommand(firmwareTool, SerialProtocolVersion::v1, device)), "2.0.2.9\n");
    // Right device, wrong generation of image: the tool has to refuse it.
    auto wrong = asDaemon(firmwareUpdateCommand(firmwareTool, SerialProtocolVersion::v1, device, r3Image));
    EXPECT_EQ(wrong.find("SUCCESS"), std::string::npos);
    EXPECT_NE(wrong.find("ERROR"), std::string::npos);
    // Now the image fits but the device does not exist, and the tool's output is mapped to the
    // message for an unconfigured device.
    EXPECT_EQ(firmwareUpdateErrorMessage(asDaemon(
                  firmwareUpdateCommand(firmwareTool, SerialProtocolVersion::v1, "/dev/cu.other", r1Image))),
        std::string(kDeviceNotConfiguredMessage));
    // Checked before the update that succeeds, so it speaks for the two refused attempts alone.
    EXPECT_EQ(readFile(sandbox.path("/var/log/receiver.log")).find("flashed"), std::string::npos);

    EXPECT_NE(asDaemon(firmwareUpdateCommand(firmwareTool, SerialProtocolVersion::v1, device, r1Image))
                  .find("SUCCESS"),
        std::string::npos);
    EXPECT_EQ(asDaemon(firmwareVersionCommand(firmwareTool, SerialProtocolVersion::v1, device)), "2.0.3.0\n");

    // The third generation speaks through its own tool only.
    receiver("plug r3");
    const auto utils = *pathForTool(kResources, kUtilsV2Tool);
    EXPECT_EQ(asDaemon(firmwareVersionCommand(utils, SerialProtocolVersion::v2, "/dev/cu.usbmodem14101")),
        "3.1.2.0\n");
    EXPECT_NE(
        asDaemon(firmwareUpdateCommand(utils, SerialProtocolVersion::v2, "/dev/cu.usbmodem14101", r3Image))
            .find("SUCCESS"),
        std::string::npos);
    // The older tool does not find the newer receiver even at its correct path.
    EXPECT_EQ(
        asDaemon(firmwareVersionCommand(firmwareTool, SerialProtocolVersion::v1, "/dev/cu.usbmodem14101")),
        "ERROR: device not configured\n");
}

TEST_F(ReceiverToolsTest, ChosenFailuresAndOutputs)
{
    receiver("plug r1");
    const auto firmwareTool = *pathForTool(kResources, kFirmwareUpdateTool);
    const std::string device = "/dev/cu.usbserial-A1B2C3D4";
    const auto image = sandbox.path("/srv/firmware/zigbeefirmware/OrvaneReceiver-2.0.3.0.ozf").string();

    receiver("set failure not-configured");
    EXPECT_EQ(asDaemon(firmwareUpdateCommand(firmwareTool, SerialProtocolVersion::v1, device, image)),
        "ERROR: device not configured\n");
    // Lifts the forced failure first, so that the outputs chosen next are what the commands print.
    receiver("set failure none");
    // The quotes carry the backslashes through the shell unchanged; the line breaks appear only in
    // the tool's output.
    receiver("set update_output 'step\\nERROR: Device not configured\\n'");
    receiver("set version_output '\\n2.0.2.9'");
    EXPECT_EQ(asDaemon(firmwareUpdateCommand(firmwareTool, SerialProtocolVersion::v1, device, image)),
        "step\nERROR: Device not configured\n");
    // The leading line break and the missing last one both survive, so the command hands over the
    // tool's output untrimmed.
    EXPECT_EQ(asDaemon(firmwareVersionCommand(firmwareTool, SerialProtocolVersion::v1, device)), "\n2.0.2.9");
    EXPECT_EQ(readFile(sandbox.path("/var/log/receiver.log")).find("flashed"), std::string::npos);
}

} // namespace
} // namespace orvane::zigbee
