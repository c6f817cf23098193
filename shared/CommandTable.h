#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/HelperToolProtocol.h"

namespace orvane {

// The daemon's commands, in the interface's order.
enum class Operation : std::uint8_t {
    connectWithEndpoint,
    getVersion,
    loadAgents,
    unloadAgents,
    uninstall,
    checkAgentStatus,
    setUseClientCertificates,
    execShellCommand,
    unloadHelper,
};

// What a command replies when its right is refused.
enum class Refusal : std::uint8_t {
    needsNoRight, // the command has no right and is never refused
    zeroStatuses, // one 0 per requested name, and the error
    error, // the error alone
    noOutput, // no output text, and the error
    nothing, // no reply at all
};

// One row per command: its selector, its right (a suffix of the rights
// prefix, empty for none) with the right's description, and its refusal.
struct CommandRow {
    Operation operation;
    std::string_view selector;
    std::string_view rightSuffix;
    std::string_view rightDescription;
    Refusal refusal;
};

inline constexpr std::array<CommandRow, 9> kCommands = { {
    { Operation::connectWithEndpoint, selectors::connectWithEndpointReply, {}, {}, Refusal::needsNoRight },
    { Operation::getVersion, selectors::getVersionWithReply, {}, {}, Refusal::needsNoRight },
    { Operation::loadAgents, selectors::loadAgents, "loadAgents",
        "OrvaneServices is trying to start all agents.", Refusal::zeroStatuses },
    { Operation::unloadAgents, selectors::unloadAgents, "unloadAgents",
        "OrvaneServices is trying to stop its all agents.", Refusal::error },
    { Operation::uninstall, selectors::uninstall, "uninstall", "OrvaneServices is trying to uninstall.",
        Refusal::error },
    { Operation::checkAgentStatus, selectors::checkAgentStatus, "checkstatus",
        "OrvaneServices is checking Agents Status.", Refusal::zeroStatuses },
    { Operation::setUseClientCertificates, selectors::setUseClientCertificates, "useclientcertificates",
        "OrvaneServices uses Client Certificates.", Refusal::error },
    { Operation::execShellCommand, selectors::execShellCommand, "execShellCommand",
        "OrvaneServices execs shell command.", Refusal::noOutput },
    { Operation::unloadHelper, selectors::unloadHelper, "unloadhelper", "OrvaneServices is unloading Helper.",
        Refusal::nothing },
} };

constexpr bool rowsFollowOperations()
{
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        if (static_cast<std::size_t>(kCommands[i].operation) != i)
            return false;
        if (kCommands[i].rightSuffix.empty() != (kCommands[i].refusal == Refusal::needsNoRight))
            return false;
    }
    return static_cast<std::size_t>(Operation::unloadHelper) + 1 == kCommands.size();
}
static_assert(
    rowsFollowOperations(), "one row per operation, in its order; a right exactly where it is refused");

constexpr const CommandRow& commandRow(Operation op)
{
    return kCommands[static_cast<std::size_t>(op)];
}

constexpr bool needsRight(Operation op)
{
    return commandRow(op).refusal != Refusal::needsNoRight;
}

} // namespace orvane
