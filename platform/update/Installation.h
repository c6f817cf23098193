#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/Expected.h"

// The file work of an installation: the private folder, the swap and the
// health handshake with the new application. Plain C++; every step leaves the install tree as it was when
// it fails.
namespace orvane::update {

// A folder only this user can enter: made 0700 when missing; an existing one
// must be a real folder (not a link) owned by this user, and is narrowed to 0700.
Expected<void> preparePrivateFolder(const std::filesystem::path& folder);

// The whole content of a regular file (no links followed), refused when it is
// larger than `limit`.
Expected<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file, std::uint64_t limit);

// Where the tree now at `installTree` will be once `replacement` (a folder
// beside it) is switched in: `replacement` itself where the two folders are
// exchanged, or the folder the install path links to where it is a link.
std::filesystem::path displacedTree(
    const std::filesystem::path& installTree, const std::filesystem::path& replacement);

// Puts `replacement` at `installTree` in one step, so there is never a moment
// without a tree there: the install path and `replacement` are exchanged in
// one atomic rename, or, where the install path is a link, the link is
// replaced by one to `replacement`, written as the old one was (absolute, or
// relative to the link's folder) and shown to lead there before it replaces
// anything. Switching in the tree that displacedTree named puts the old one
// back. A real folder on a file system without an atomic exchange is refused.
Expected<void> switchTree(const std::filesystem::path& installTree, const std::filesystem::path& replacement);

// Where switchTree makes the new link before it renames it over the install path.
std::filesystem::path newLinkBeside(const std::filesystem::path& installTree);

// Removes a tree without following links in it; errors are logged.
void removeTree(const std::filesystem::path& tree);

// The handshake: the installing application marks the build pending; the
// new application, once it runs, turns the mark into its health report.
Expected<void> markPending(const std::filesystem::path& privateFolder, std::int64_t build);
// True when an installation of `build` waited for this report.
bool reportHealthy(const std::filesystem::path& privateFolder, std::int64_t build);
bool isReportedHealthy(const std::filesystem::path& privateFolder, std::int64_t build);
void clearHandshake(const std::filesystem::path& privateFolder, std::int64_t build);

} // namespace orvane::update
