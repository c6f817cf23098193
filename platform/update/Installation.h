#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Expected.h"

// The file work of an installation: the private folder, unpacking beside the
// install tree, the swap by renames and the health handshake with the new
// application. Plain C++; every step leaves the install tree as it was when
// it fails.
namespace orvane::update {

// A folder only this user can enter: made 0700 when missing; an existing one
// must be a real folder (not a link) owned by this user, and is narrowed to 0700.
Expected<void> preparePrivateFolder(const std::filesystem::path& folder);

// The whole content of a regular file (no links followed), refused when it is
// larger than `limit`.
Expected<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file, std::uint64_t limit);

// Unpacks the gzip'd tar `archive` into a new folder beside `installTree`
// and returns it; `executable`, relative to the tree, must be in it as a
// program. A folder left by an earlier attempt is replaced.
Expected<std::filesystem::path> unpackBeside(const std::filesystem::path& installTree,
    const std::filesystem::path& archive, std::int64_t build, const std::filesystem::path& executable);

// Afterwards each folder holds what the other held: one atomic exchange where
// the file system offers it, otherwise three renames.
Expected<void> exchangeTrees(const std::filesystem::path& first, const std::filesystem::path& second);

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
