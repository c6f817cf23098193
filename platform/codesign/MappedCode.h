#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "shared/Expected.h"

namespace orvane::codesign {

// One executable mapping of a process as the kernel describes it, its name
// aside: what tells whether code was mapped since a check.
struct ExecutableMapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned permissions = 0; // kReadable | kWritable | kExecutable | kShared
    // The kernel's vdso: anonymous memory put in its place looks the same
    // in every other field.
    bool vdso = false;
    bool operator==(const ExecutableMapping&) const = default;
};

inline constexpr unsigned kReadable = 1, kWritable = 2, kExecutable = 4, kShared = 8;

struct MappedFile {
    ExecutableMapping mapping;
    std::string path; // as /proc/PID/maps names it; empty for anonymous memory
};

// The executable mappings in the text of /proc/PID/maps (`name` in reasons).
Expected<std::vector<MappedFile>> parseExecutableMappings(std::string_view maps, const std::string& name);

// Every mapping is the image (device, inode), a file that only root can
// change, or the kernel's own vdso; a failure names the first that is not.
Expected<void> checkMappedFiles(const std::vector<MappedFile>& mappings, dev_t imageDevice, ino_t imageInode);

// The folder beside a program that holds what it runs: scripts and tools.
inline constexpr std::string_view kBundleResources = "Resources";

// The program image of a peer of another user: the file (described by
// `image`, opened through the process) is root's, not writable by group or
// others and has one link; so is its folder, the bundle, and everything in
// the bundle's kBundleResources; every folder above the bundle is root's and
// not writable by group or others, or sticky. The program takes its scripts
// and tools from beside itself, which in a folder that anyone may add to
// (a sticky one too) or change would be anyone's.
Expected<void> checkRootOwnedImage(const std::string& path, const struct ::stat& image);

// The executable mappings behind an open /proc/PID/maps into `mappings`,
// asked of the kernel one by one instead of formatting the whole text; false
// where the kernel does not answer the first question.
Expected<bool> queryExecutableMappings(int mapsFile, std::vector<ExecutableMapping>& mappings);

} // namespace orvane::codesign
