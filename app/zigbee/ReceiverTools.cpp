#include "app/zigbee/ReceiverTools.h"

#include <filesystem>

#include "app/zigbee/DongleDetection.h"
#include "platform/process/Process.h"
#include "shared/ShellWords.h"

namespace orvane::zigbee {

std::optional<std::string> pathForTool(const std::optional<std::string>& resourcePath, std::string_view name)
{
    if (!resourcePath)
        return std::nullopt;
    const auto path = std::filesystem::path(*resourcePath) / "dvcosx" / name;
    std::error_code error;
    // The overload with an error code reports an unreadable path as "not a file" instead of
    // throwing. Whether the file may be executed is not tested.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    return path.string();
}

std::optional<std::string> runUserTool(const std::string& toolPath)
{
    auto result = process::run("/bin/sh", { "-c", shellWord(toolPath) });
    // Only a failed start gives none. The tool's exit status is not looked at, so a tool that
    // fails still returns whatever it printed.
    if (!result)
        return std::nullopt;
    return std::move(result->output);
}

std::string firmwareVersionCommand(
    const std::string& toolPath, SerialProtocolVersion protocol, const std::string& devicePath)
{
    // v1 takes plain flags; every other protocol value falls through to the "dongle exec" form.
    // `toolPath` must name the tool that understands the chosen form.
    if (protocol == SerialProtocolVersion::v1)
        return "sudo " + shellWord(toolPath) + " -currentversion -d " + shellWord(devicePath);
    return "sudo " + shellWord(toolPath) + " dongle exec -op version -dev " + shellWord(devicePath);
}

std::vector<std::string> firmwareUpdateArguments(const std::string& toolPath, SerialProtocolVersion protocol,
    const std::string& devicePath, const std::string& firmwarePath)
{
    if (protocol == SerialProtocolVersion::v1)
        return { toolPath, "-f", firmwarePath, "-d", devicePath };
    return { toolPath, "dongle", "exec", "-op", "upgrade-firmware", "-dev", devicePath, "-in", firmwarePath };
}

std::string pairingBackupCommand(
    const std::string& toolPath, const std::string& devicePath, const std::string& backupName)
{
    // The name is passed on as given; no folder is put in front of it.
    return "sudo " + shellWord(toolPath) + " -d " + shellWord(devicePath) + " -backup "
        + shellWord(backupName);
}

std::string pairingRestoreCommand(
    const std::string& toolPath, const std::string& devicePath, const std::string& backupPath)
{
    return "sudo " + shellWord(toolPath) + " -d " + shellWord(devicePath) + " -restore "
        + shellWord(backupPath);
}

} // namespace orvane::zigbee
