#include "platform/codesign/MappedCode.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace orvane::codesign {

namespace {

using Mappings = Expected<std::vector<MappedFile>>;

// Linux 6.11's query of one mapping of /proc/PID/maps; older headers lack it.
struct ProcmapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t vmaStart;
    std::uint64_t vmaEnd;
    std::uint64_t vmaFlags;
    std::uint64_t vmaPageSize;
    std::uint64_t vmaOffset;
    std::uint64_t inode;
    std::uint32_t devMajor;
    std::uint32_t devMinor;
    std::uint32_t vmaNameSize;
    std::uint32_t buildIdSize;
    std::uint64_t vmaNameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr std::uint64_t kQueryExecutable = 0x04;
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;
// More mappings than a process can have (the kernel's default limit is 65530).
constexpr std::size_t kMaxMappings = 1 << 20;
constexpr std::string_view kVdsoName = "[vdso]";
// More than a bundle's resources hold.
constexpr std::size_t kMaxBundleEntries = 10000;

// The whole text must be one number: "1f" in base 16 gives 31, while "1f " and an empty text are
// refused.
template <typename Number> bool parse(std::string_view text, Number& value, int base = 10)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Cuts the next field off the front of `line`, which then starts at the space after it. At the end
// of the line the field is empty, which parse refuses.
std::string_view nextField(std::string_view& line)
{
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    const std::size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space);
    return field;
}

// A path that only root can change: the file and every folder above it are
// root's and not writable by group or others (a sticky folder may be).
Expected<void> checkRootOnly(const std::string& path, std::map<std::string, bool>& safeFolders)
{
    // The search starts past the leading slash, so /usr/lib/a.so yields /usr and /usr/lib; the
    // root folder is examined after the loop.
    std::string::size_type slash = 0;
    while ((slash = path.find('/', slash + 1)) != std::string::npos) {
        std::string folder = path.substr(0, slash);
        auto known = safeFolders.find(folder);
        if (known == safeFolders.end()) {
            struct stat info { };
            // lstat does not follow links, so a symbolic link among the folders fails S_ISDIR. In
            // a sticky folder others may add entries but not rename or remove root's.
            const bool safe = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0
                && ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
            known = safeFolders.emplace(std::move(folder), safe).first;
        }
        if (!known->second)
            return Expected<void>::failure(
                path + " lies in " + known->first + ", which others than root can change");
    }
    if (struct stat root {};
        ::lstat("/", &root) != 0 || root.st_uid != 0 || (root.st_mode & (S_IWGRP | S_IWOTH)))
        return Expected<void>::failure("/ can be changed by others than root");
    return {};
}

// Root's, and not writable by group or others, sticky or not.
bool onlyRoot(const struct stat& info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Everything at and below `path` (which may be missing) is root's and not
// writable by group or others, and no link: what root may run from the bundle.
Expected<void> checkRootOnlyTree(const std::string& path)
{
    using Result = Expected<void>;
    std::vector<std::string> pending { path };
    for (std::size_t seen = 0; !pending.empty(); ++seen) {
        const std::string entry = std::move(pending.back());
        pending.pop_back();
        struct stat info { };
        if (::lstat(entry.c_str(), &info) != 0) {
            if (errno == ENOENT && entry == path)
                return {};
            return Result::failure("cannot examine " + entry + ": " + std::strerror(errno));
        }
        if (seen >= kMaxBundleEntries)
            return Result::failure(path + " holds too many entries");
        if (S_ISLNK(info.st_mode) || !onlyRoot(info))
            return Result::failure(entry + " can be changed by others than root");
        if (!S_ISDIR(info.st_mode))
            continue;
        const auto close = [](DIR* open) { ::closedir(open); };
        std::unique_ptr<DIR, decltype(close)> folder(::opendir(entry.c_str()), close);
        if (!folder)
            return Result::failure("cannot read " + entry + ": " + std::strerror(errno));
        while (const struct dirent* child = ::readdir(folder.get())) {
            const std::string_view name = child->d_name;
            if (name != "." && name != "..")
                pending.push_back(entry + "/" + std::string(name));
        }
    }
    return {};
}

} // namespace

Expected<std::vector<MappedFile>> parseExecutableMappings(std::string_view maps, const std::string& name)
{
    std::vector<MappedFile> mappings;
    while (!maps.empty()) {
        const std::size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
        // start-end perms offset major:minor inode [path]
        const std::string_view range = nextField(line);
        const std::string_view perms = nextField(line);
        const std::string_view offset = nextField(line);
        const std::string_view device = nextField(line);
        const std::string_view inode = nextField(line);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        const std::size_t dash = range.find('-');
        const std::size_t colon = device.find(':');
        MappedFile file;
        auto& mapping = file.mapping;
        // "1000-3000 r-xp 00000000 08:01 42 /usr/lib/a.so" gives start 0x1000, end 0x3000, device
        // 8:1 and inode 42; only the inode is decimal. One bad line fails the whole text, so no
        // mapping is left out silently.
        if (perms.size() != 4 || dash == std::string_view::npos || colon == std::string_view::npos
            || !parse(range.substr(0, dash), mapping.start, 16)
            || !parse(range.substr(dash + 1), mapping.end, 16) || !parse(offset, mapping.offset, 16)
            || !parse(device.substr(0, colon), mapping.major, 16)
            || !parse(device.substr(colon + 1), mapping.minor, 16) || !parse(inode, mapping.inode))
            return Mappings::failure(name + " has a malformed line");
        if (perms[2] != 'x')
            continue;
        // The kernel's fixed page above every process is not one of its mappings.
        if (mapping.inode == 0 && line == "[vsyscall]")
            continue;
        mapping.permissions = (perms[0] == 'r' ? kReadable : 0) | (perms[1] == 'w' ? kWritable : 0)
            | kExecutable | (perms[3] == 's' ? kShared : 0);
        mapping.vdso = mapping.inode == 0 && line == kVdsoName;
        file.path = std::string(line);
        mappings.push_back(std::move(file));
    }
    return mappings;
}

Expected<void> checkMappedFiles(const std::vector<MappedFile>& mappings, dev_t imageDevice, ino_t imageInode)
{
    using Result = Expected<void>;
    // Both caches last for this call only, so a later check examines files and folders anew.
    std::map<std::string, bool> safeFolders;
    std::set<std::pair<dev_t, ino_t>> safeFiles;
    for (const auto& [mapping, path] : mappings) {
        if (mapping.inode == 0) {
            if (mapping.vdso)
                continue;
            return Result::failure("the peer runs anonymous executable memory");
        }
        const dev_t device = makedev(mapping.major, mapping.minor);
        const auto file = std::make_pair(device, static_cast<ino_t>(mapping.inode));
        // The image is accepted by identity, whatever its owner or folder, because its signature
        // is what vouches for it. A file mapped in several pieces is examined once.
        if ((device == imageDevice && mapping.inode == imageInode) || safeFiles.count(file) != 0)
            continue;
        if (path.empty() || path.front() != '/')
            return Result::failure("the peer runs code from an unnamed file");
        struct stat info { };
        // The path is looked up now but the mapping may be older. Unless device and inode still
        // match, the owner and mode read here would describe another file.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != device
            || info.st_ino != mapping.inode)
            return Result::failure("the peer runs code from " + path + ", which is no longer that file");
        if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return Result::failure("the peer runs code from " + path + ", which others than root can change");
        if (auto safe = checkRootOnly(path, safeFolders); !safe)
            return safe;
        safeFiles.insert(file);
    }
    return {};
}

Expected<void> checkRootOwnedImage(const std::string& path, const struct ::stat& image)
{
    using Result = Expected<void>;
    if (!onlyRoot(image))
        return Result::failure(path + " can be changed by others than root");
    // Another name of the image may lie in a folder where anyone may put
    // things beside it.
    if (image.st_nlink != 1)
        return Result::failure(path + " has more than one link");
    if (path.empty() || path.front() != '/')
        return Result::failure(path + " is not a path of the file system");
    std::map<std::string, bool> safeFolders;
    if (auto above = checkRootOnly(path, safeFolders); !above)
        return above;
    // The bundle itself: in a sticky folder anyone could add what the
    // program takes from beside itself.
    const std::string bundle = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (struct stat info {}; ::lstat(bundle.c_str(), &info) != 0 || !onlyRoot(info))
        return Result::failure(path + " lies in " + bundle + ", which others than root can change");
    return checkRootOnlyTree(bundle + "/" + std::string(kBundleResources));
}

// Walks the address space upwards: after a mapping 0x1000-0x3000 the next question starts at
// 0x3000, until ENOENT says that none is left. When it returns false, `mappings` is empty and the
// caller has to read the text.
Expected<bool> queryExecutableMappings(int mapsFile, std::vector<ExecutableMapping>& mappings)
{
    using Result = Expected<bool>;
    mappings.clear();
    std::uint64_t address = 0;
    for (;;) {
        ProcmapQuery query {};
        query.size = sizeof query;
        query.queryFlags = kQueryExecutable | kQueryCoveringOrNext;
        query.queryAddress = address;
        if (::ioctl(mapsFile, kProcmapQuery, &query) != 0) {
            if (errno == ENOENT)
                return true;
            // An older kernel (or one that refuses the query): the text tells.
            if (mappings.empty())
                return false;
            // Once part of the list is gathered, an error is a failure, since a shortened list
            // would hide the mappings after it.
            return Result::failure(std::string("cannot query the peer's mappings: ") + std::strerror(errno));
        }
        // Each answer must end beyond the address asked for, or the loop would not advance.
        if (query.vmaEnd <= address || mappings.size() >= kMaxMappings)
            return Result::failure("the peer's mappings cannot be listed");
        // Only its name tells the vdso from anonymous memory: asked again
        // with room for it, the answer describes the mapping as it is then.
        char name[256] = {};
        if (query.inode == 0) {
            // Without the covering-or-next flag, a mapping that has vanished since the first
            // question gives an error instead of the description of a later one.
            query.queryFlags = kQueryExecutable;
            query.queryAddress = query.vmaStart;
            query.vmaNameSize = sizeof name;
            query.vmaNameAddress = reinterpret_cast<std::uintptr_t>(name);
            if (::ioctl(mapsFile, kProcmapQuery, &query) != 0 || query.vmaEnd <= address)
                return Result::failure(
                    std::string("cannot query the peer's mappings: ") + std::strerror(errno));
        }
        // The mask keeps just the four bits that the text also shows, so both kinds of list
        // compare equal. The name size counts the closing NUL, which makes it 7 for [vdso].
        mappings.push_back(
            { query.vmaStart, query.vmaEnd, query.vmaOffset, query.inode, query.devMajor, query.devMinor,
                static_cast<unsigned>(query.vmaFlags & (kReadable | kWritable | kExecutable | kShared)),
                query.inode == 0 && query.vmaNameSize == kVdsoName.size() + 1 && name == kVdsoName });
        address = query.vmaEnd;
    }
}

} // namespace orvane::codesign
