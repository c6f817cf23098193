#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/Expected.h"

// The installation's journal: its stage, written (atomically) before each
// step, so that a start after a crash can finish or undo what was left.
namespace orvane::update {

enum class InstallStage { downloading, unpacking, swapping, started };

struct Journal {
    std::int64_t build = 0;
    InstallStage stage = InstallStage::downloading;
    std::filesystem::path archive;
    // Where the new tree is unpacked, and where the old one goes when the new one is switched in.
    std::filesystem::path staging;
    std::filesystem::path displaced;
    // The installing process, told from a later one with its pid by its start time.
    std::int64_t installer = 0;
    std::uint64_t installerStart = 0;
};

std::filesystem::path journalFile(const std::filesystem::path& privateFolder);
// This process as the installer of a journal.
Journal journalOfThisProcess(std::int64_t build);
Expected<void> writeJournal(const std::filesystem::path& privateFolder, const Journal& journal);
void removeJournal(const std::filesystem::path& privateFolder);

// What the installation the journal of `privateFolder` names left behind is
// finished or undone, unless its installer still runs: before the swap the
// new tree goes; after it the new tree is kept only when it reported itself
// healthy (the old tree then goes, and the journal stays until it has),
// otherwise the old tree is put back. Leftover trees beside `installTree`, a
// switch's link not yet renamed, archives and handshakes go too. Returns what
// was done, one line each, for the log.
std::vector<std::string> recoverInstallation(
    const std::filesystem::path& privateFolder, const std::filesystem::path& installTree);

} // namespace orvane::update
