#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::zigbee {

enum class SerialProtocolVersion;

// The device tools ship in the resources' "dvcosx" folder.
inline constexpr std::string_view kIoTool = "iotool";
inline constexpr std::string_view kFirmwareUpdateTool = "zigbeefirmwareupdate";
inline constexpr std::string_view kUtilsV2Tool = "ZigbeeUtilsV2";
inline constexpr std::string_view kPairingTool = "zigbeeutil";

// The path of the tool called `name` in `resourcePath`/dvcosx, or none when
// there is no resources folder or no such file.
std::optional<std::string> pathForTool(const std::optional<std::string>& resourcePath, std::string_view name);

// Runs a tool as the logged-in user: /bin/sh -c with the tool's path (one
// shell word) as the whole command. Its standard output, or none when the
// shell could not be started. Blocks until the tool ends: never on the main
// thread.
std::optional<std::string> runUserTool(const std::string& toolPath);

// Command lines for the daemon's shell, run as superuser; every path is one
// shell word.
std::string firmwareVersionCommand(
    const std::string& toolPath, SerialProtocolVersion protocol, const std::string& devicePath);
// The update's program and arguments, each one word: root runs it on its
// own copy of the downloaded image (see takeFileAndRun).
std::vector<std::string> firmwareUpdateArguments(const std::string& toolPath, SerialProtocolVersion protocol,
    const std::string& devicePath, const std::string& firmwarePath);
std::string pairingBackupCommand(
    const std::string& toolPath, const std::string& devicePath, const std::string& backupName);
std::string pairingRestoreCommand(
    const std::string& toolPath, const std::string& devicePath, const std::string& backupPath);

} // namespace orvane::zigbee
