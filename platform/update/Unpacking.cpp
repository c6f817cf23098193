#include "platform/update/Unpacking.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <archive.h>
#include <archive_entry.h>

#include "platform/update/Installation.h"

namespace orvane::update {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};

// What an entry's path names below the tree's top, read in one pass.
struct EntryPath {
    std::vector<std::string_view> parts;
    // Why it cannot be taken; empty when it can.
    std::string refusal;
};

EntryPath splitEntryPath(const char* name, const UnpackBounds& bounds)
{
    EntryPath path;
    const std::string_view text = name ? name : "";
    if (text.empty() || text.front() == '/') {
        path.refusal = "is absolute or leaves the tree";
        return path;
    }
    if (text.size() > bounds.pathLength) {
        path.refusal = "has a path longer than " + std::to_string(bounds.pathLength) + " bytes";
        return path;
    }
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            path.refusal = "is absolute or leaves the tree";
            return path;
        }
        if (path.parts.size() == bounds.depth) {
            path.refusal = "is deeper than " + std::to_string(bounds.depth) + " folders";
            return path;
        }
        path.parts.push_back(part);
    }
    return path;
}

// The start of a long name, for messages.
std::string shownName(const char* name)
{
    constexpr std::size_t kShown = 120;
    const std::string_view text = name ? name : "";
    return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "…";
}

std::string describe(mode_t type)
{
    switch (type) {
    case AE_IFCHR:
        return "a character device";
    case AE_IFBLK:
        return "a block device";
    case AE_IFIFO:
        return "a FIFO";
    case AE_IFSOCK:
        return "a socket";
    default:
        return "not a file, folder or link";
    }
}

class Unpacker {
public:
    Unpacker(const fs::path& staging, const UnpackBounds& bounds)
        : m_staging(staging)
        , m_bounds(bounds)
    {
    }

    Expected<void> run(const fs::path& archivePath)
    {
        m_end = std::chrono::steady_clock::now() + m_bounds.time;
        std::unique_ptr<archive, ReadFree> in(archive_read_new());
        std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
        if (!in || !out)
            return Expected<void>::failure("cannot start unpacking");
        archive_read_support_filter_gzip(in.get());
        archive_read_support_filter_xz(in.get());
        archive_read_support_format_tar(in.get());
        // Owners, extended attributes and access lists are never taken from an archive. Every
        // entry's path is checked here and then put under the staging tree's real path. The tree
        // is new and ours, so a path can lead through a link only when this archive made the link;
        // that is refused below, without the library's look at every folder on the way.
        archive_write_disk_set_options(out.get(),
            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                | ARCHIVE_EXTRACT_NO_OVERWRITE);
        if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
            return failure("cannot open the archive", in.get());

        for (;;) {
            if (auto late = overTime(); !late)
                return late;
            archive_entry* entry = nullptr;
            const int read = archive_read_next_header(in.get(), &entry);
            if (read == ARCHIVE_EOF)
                return {};
            if (read != ARCHIVE_OK)
                return failure("the archive cannot be read", in.get());
            if (auto taken = take(in.get(), out.get(), entry); !taken)
                return taken;
        }
    }

private:
    // A name of the new tree: what the archive has said of it so far.
    struct Node {
        std::unordered_map<std::string, std::unique_ptr<Node>> children;
        bool taken = false;
        bool link = false;
    };

    static Expected<void> failure(const std::string& what, archive* handle)
    {
        const char* why = archive_error_string(handle);
        return Expected<void>::failure(what + (why ? std::string(": ") + why : std::string()));
    }

    Expected<void> overTime() const
    {
        if (std::chrono::steady_clock::now() < m_end)
            return {};
        return Expected<void>::failure(
            "the unpacking did not finish within " + std::to_string(m_bounds.time.count()) + " ms");
    }

    // Walks to the entry's node, one step per part; the folders on the way that
    // no entry has made yet are made here, so that none gets a mode of its own.
    Expected<Node*> place(const std::vector<std::string_view>& parts, std::string& relative)
    {
        Node* node = &m_root;
        for (std::size_t index = 0; index < parts.size(); ++index) {
            const std::string_view part = parts[index];
            if (node->link)
                return Expected<Node*>::failure("leads through the link \"" + relative + "\"");
            if (!relative.empty())
                relative += '/';
            relative += part;
            auto& child = node->children[std::string(part)];
            if (!child) {
                child = std::make_unique<Node>();
                if (index + 1 < parts.size() && ::mkdir((m_staging / relative).c_str(), 0755) != 0
                    && errno != EEXIST)
                    return Expected<Node*>::failure(
                        "cannot make the folder \"" + relative + "\": " + std::strerror(errno));
            }
            node = child.get();
        }
        return node;
    }

    Expected<void> take(archive* in, archive* out, archive_entry* entry)
    {
        const char* name = archive_entry_pathname(entry);
        const std::string shown = shownName(name);
        auto refuse = [&shown](const std::string& why) {
            return Expected<void>::failure("the archive's entry \"" + shown + "\" " + why);
        };
        const auto path = splitEntryPath(name, m_bounds);
        if (!path.refusal.empty())
            return refuse(path.refusal);
        std::string relative;
        auto placed = place(path.parts, relative);
        if (!placed)
            return refuse(placed.error());
        Node& node = **placed;
        if (node.taken)
            return refuse("comes twice");
        node.taken = true;
        if (++m_entries > m_bounds.entries)
            return Expected<void>::failure(
                "the archive has more than " + std::to_string(m_bounds.entries) + " entries");
        if (archive_entry_hardlink(entry))
            return refuse("is a hard link");
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return refuse("is " + describe(type));
        if ((archive_entry_mode(entry) & (S_ISUID | S_ISGID)) != 0)
            return refuse("has a set-user or set-group bit");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target && std::strlen(target) > m_bounds.pathLength)
                return refuse("is a link whose target is longer than " + std::to_string(m_bounds.pathLength)
                    + " bytes");
            if (!target || !isLinkInsideTree(relative, target))
                return refuse("is a link that leads out of the tree");
            node.link = true;
        }
        if (relative.empty()) {
            // The top of the tree is the staging folder itself.
            if (type != AE_IFDIR)
                return refuse("is not a folder");
            return {};
        }
        if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            m_bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (m_bytes > m_bounds.bytes)
                return Expected<void>::failure(
                    "the archive unpacks to more than " + std::to_string(m_bounds.bytes) + " bytes");
        }

        archive_entry_set_pathname(entry, (m_staging / relative).c_str());
        // Nothing is writable by anyone but the user; a folder stays the user's to fill and to remove.
        archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0));
        if (archive_write_header(out, entry) != ARCHIVE_OK)
            return failure("cannot unpack \"" + shown + "\"", out);
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            for (;;) {
                if (auto late = overTime(); !late)
                    return late;
                const int read = archive_read_data_block(in, &block, &length, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK)
                    return failure("the archive cannot be read", in);
                if (archive_write_data_block(out, block, length, offset) != ARCHIVE_OK)
                    return failure("cannot write \"" + shown + "\"", out);
            }
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK)
            return failure("cannot finish \"" + shown + "\"", out);
        return {};
    }

    fs::path m_staging;
    UnpackBounds m_bounds;
    std::chrono::steady_clock::time_point m_end;
    Node m_root;
    std::uint64_t m_entries = 0;
    std::uint64_t m_bytes = 0;
};

std::string checkTree(const fs::path& staging, std::int64_t build, const fs::path& executable)
{
    struct stat status { };
    if (::lstat((staging / executable).c_str(), &status) != 0 || !S_ISREG(status.st_mode)
        || (status.st_mode & S_IXUSR) == 0)
        return "the update has no program " + executable.string();
    const auto named = buildNamedBy(staging);
    if (named != std::to_string(build))
        return "the archive is not build " + std::to_string(build)
            + (named ? " but \"" + *named + "\"" : ", it names no build");
    return {};
}

} // namespace

fs::path stagingTree(const fs::path& installTree, std::int64_t build)
{
    return installTree.parent_path()
        / ("." + installTree.filename().string() + ".update-" + std::to_string(build));
}

std::optional<std::string> buildNamedBy(const fs::path& tree)
{
    auto named = readWholeFile(tree / kBuildFile, 32);
    if (!named)
        return std::nullopt;
    std::string text(named->begin(), named->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool isLinkInsideTree(const fs::path& link, const std::string& target)
{
    if (target.empty() || target.front() == '/')
        return false;
    const fs::path parent = link.parent_path();
    std::ptrdiff_t depth = std::distance(parent.begin(), parent.end());
    bool descending = false;
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            // ".." after a name could climb through a link; only a leading one is plain.
            if (descending || --depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            descending = true;
        }
    }
    return true;
}

Expected<fs::path> unpackBeside(const fs::path& installTree, const fs::path& archive, std::int64_t build,
    const fs::path& executable, const UnpackBounds& bounds)
{
    using Result = Expected<fs::path>;
    const fs::path staging = stagingTree(installTree, build);
    removeTree(staging);
    if (::mkdir(staging.c_str(), 0755) != 0)
        return Result::failure("cannot create " + staging.string() + ": " + std::strerror(errno));
    std::string why;
    std::error_code error;
    const fs::path real = fs::canonical(staging, error);
    if (error)
        why = "cannot resolve " + staging.string() + ": " + error.message();
    else if (auto unpacked = Unpacker(real, bounds).run(archive); !unpacked)
        why = unpacked.error();
    else
        why = checkTree(staging, build, executable);
    if (!why.empty()) {
        removeTree(staging);
        return Result::failure(why);
    }
    return staging;
}

} // namespace orvane::update
