#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <QtGlobal>

#include "app/core/TranslatableText.h"
#include "shared/HelperToolProtocol.h"

namespace orvane {

// One suite agent: its launchd job and the preference that switches it.
struct Agent {
    std::string_view label;
    std::string_view enabledKey;
};

inline constexpr std::size_t kAgentCount = 12;

// The fixed order is the order of status arrays, start flags and switch tags.
inline constexpr std::array<Agent, kAgentCount> kAgentCatalogue { {
    { "com.kestrum.orvane.controlmanager.agent", "ControlManagerEnabled" },
    { "com.kestrum.orvane.triggermanager.agent", "TriggerManagerEnabled" },
    { "com.kestrum.orvane.actionmanager.agent", "ActionManagerEnabled" },
    { "com.kestrum.orvane.serialportmanager.agent", "SerialPortManagerEnabled" },
    { "com.kestrum.orvane.bluetooth.agent", "BluetoothEnabled" },
    { "com.kestrum.orvane.videomanager.agent", "VideoManagerEnabled" },
    { "com.kestrum.orvane.imageprocessingmanager.agent", "ImageProcessingManagerEnabled" },
    { "com.kestrum.orvane.mqttmanager.agent", "MQTTManagerEnabled" },
    { "com.kestrum.orvane.appservice.agent", "AppServiceEnabled" },
    { "com.kestrum.orvane.coordinator.agent", "CoordinatorEnabled" },
    { "com.kestrum.orvane.mcpserver.agent", "MCPServerEnabled" },
    { "com.kestrum.orvane.logsmanager.agent", "LogsManagerEnabled" },
} };

// The web console runs while the coordinator does.
inline constexpr std::size_t kCoordinatorIndex = 9;

inline constexpr std::string_view kNotRunningWarningEnabledKey = "NotRunningWarningEnabled";

// The twelve labels in catalogue order.
Strings agentLabels();

// The per-agent status the daemon reports; only `running` counts as running.
struct AgentStatus {
    std::uint64_t rawValue = 0;

    static const AgentStatus notLoaded;
    static const AgentStatus loaded;
    static const AgentStatus running;

    bool operator==(const AgentStatus&) const = default;
};

inline constexpr AgentStatus AgentStatus::notLoaded { 0 };
inline constexpr AgentStatus AgentStatus::loaded { 1 };
inline constexpr AgentStatus AgentStatus::running { 2 };

using AgentStatuses = std::vector<AgentStatus>;

AgentStatuses agentStatuses(const StatusArray& rawValues);

// An index beyond the end of `statuses` counts as not running.
bool isRunning(const AgentStatuses& statuses, std::size_t index);

// One enabled flag per catalogue index, as read by the reading rule.
using EnabledFlags = std::array<bool, kAgentCount>;

// "true" or "false" per catalogue index: what the start script receives.
Strings startFlags(const EnabledFlags& enabled);

enum class ServiceState { allRunning, partiallyRunning, stopped };

// Disabled agents never count, whether they run or not.
ServiceState serviceState(const EnabledFlags& enabled, const AgentStatuses& statuses);

// The status menu's texts, in its context.
inline constexpr const char* kMenuContext = "orvane::AppDelegate";
inline constexpr TranslatableText kServicesRunningTitle
    = QT_TRANSLATE_NOOP3("orvane::AppDelegate", "Orvane Tamrix services are running", "menu item");
inline constexpr TranslatableText kServicesStoppedTitle
    = QT_TRANSLATE_NOOP3("orvane::AppDelegate", "Orvane Tamrix services are stopped", "menu item");
inline constexpr TranslatableText kInstallHelperTitle
    = QT_TRANSLATE_NOOP3("orvane::AppDelegate", "Install Helper", "menu item");
inline constexpr TranslatableText kServicesUncheckedTitle
    = QT_TRANSLATE_NOOP3("orvane::AppDelegate", "Orvane Tamrix services cannot be checked", "menu item");

// The standard status dots: green, yellow, red and an empty circle.
enum class StatusImage { available, partiallyAvailable, unavailable, none };

// What the status menu shows for one situation.
struct MenuPresentation {
    StatusImage image;
    TranslatableText title;
    bool startEnabled;
    bool stopEnabled;
    bool setupEnabled;
};

// The console item follows the coordinator's status, never its flag.
MenuPresentation presentServiceState(ServiceState state, const AgentStatuses& statuses);
// No daemon has answered: only the status line (the install item) is usable.
MenuPresentation presentMissingDaemon();
// The daemon refused the status query: the state is unknown, so start and
// stop are both offered, and their outcome tells.
MenuPresentation presentStatusRefused();

} // namespace orvane
