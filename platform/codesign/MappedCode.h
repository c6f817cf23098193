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

// The program image of a peer of another user: the file (described by
// `image`, opened through the process) is root's and not writable by group
// or others, and so is every folder above `path`, its name; a root-owned
// sticky folder counts. Where the program lies in a folder of the user's,
// the user may put anything beside it that the program takes from its folder.
Expected<void> checkRootOwnedImage(const std::string& path, const struct ::stat& image);

// The executable mappings behind an open /proc/PID/maps into `mappings`,
// asked of the kernel one by one instead of formatting the whole text; false
// where the kernel does not answer the first question.
Expected<bool> queryExecutableMappings(int mapsFile, std::vector<ExecutableMapping>& mappings);

} // namespace orvane::codesign
