#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/Expected.h"

namespace orvane::update {

// The file at the top of every update archive that names its build.
inline constexpr const char* kBuildFile = "build-number";

struct UnpackBounds {
    std::uint64_t entries = 50000;
    std::uint64_t bytes = 2ull << 30;
    // An entry's path and a link's target: bytes, and parts of a path.
    std::size_t pathLength = 1024;
    std::size_t depth = 64;
    // The whole unpacking, as a transfer has its deadline.
    std::chrono::milliseconds time = std::chrono::minutes(10);
};

// Where an installation of `build` unpacks, beside the install tree.
std::filesystem::path stagingTree(const std::filesystem::path& installTree, std::int64_t build);

// Unpacks the tar (gzip'd, xz'd or plain) `archive` into the staging tree of
// `build` and returns it. Only plain files, folders and symbolic links that
// stay inside the new tree are taken; the first entry that is anything else
// (a device, a FIFO, a hard link, a set-id bit, an absolute or ".." path, a
// second entry of one name) or goes over a bound refuses the whole archive
// and removes what was unpacked. Nothing unpacked is writable by group or
// others. The tree must name `build` in its build file and hold `executable`
// as a program. A tree left by an earlier attempt is replaced.
Expected<std::filesystem::path> unpackBeside(const std::filesystem::path& installTree,
    const std::filesystem::path& archive, std::int64_t build, const std::filesystem::path& executable,
    const UnpackBounds& bounds = {});

// The build a tree's build file names, without its line end; nothing when it has none.
std::optional<std::string> buildNamedBy(const std::filesystem::path& tree);

// True when the target of a link at `link` (relative to the tree's top)
// resolves inside the tree: relative, with ".." only at its start and no
// higher than the link's own folder.
bool isLinkInsideTree(const std::filesystem::path& link, const std::string& target);

} // namespace orvane::update
