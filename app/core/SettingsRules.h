#pragma once

// The settings window's rules as plain functions: what each control shows
// for a given state, and the command lines its tabs send to the daemon.

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/AgentCatalogue.h"

namespace orvane {

// Agent checkboxes carry the tag 1000 + catalogue index.
inline constexpr int kAgentTagBase = 1000;
inline constexpr const char* kStoppedSuffix = "    *(stopped)";

bool isAgentIndex(int index);

// While the suite runs, an agent of the catalogue that is not switched off is
// marked unless `statuses` shows it running; while it is stopped nothing is.
bool agentMarkedStopped(int index, bool servicesStopped, bool switchedOff, const AgentStatuses& statuses);

// Enabled states of the Connection tab's controls.
struct CertificateControls {
    bool checkbox;
    bool table;
    bool add;
    bool remove;

    bool operator==(const CertificateControls&) const = default;
};

// On selecting the tab the delete button ignores the services' state; the
// next refresh or selection change applies the full rule.
CertificateControls certificateControlsOnTabSelection(bool servicesStopped, bool rowSelected, bool hasNames);
CertificateControls certificateControlsOnRefresh(bool servicesStopped, bool rowSelected, bool hasNames);
bool certificateDeleteEnabled(bool servicesStopped, bool rowSelected, bool hasNames);

// Every entry of `folder` by name, sorted by code point; unreadable: none.
std::vector<std::string> sortedFolderEntries(const std::filesystem::path& folder);

// The command lines for the daemon; every path is one shell word.
std::string certificateRemoveCommand(const std::filesystem::path& path);

} // namespace orvane
