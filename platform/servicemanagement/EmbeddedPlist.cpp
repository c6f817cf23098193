#include "platform/servicemanagement/EmbeddedPlist.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/FileDescriptor.h"
#include "shared/PlainFile.h"

namespace orvane::servicemanagement {

namespace {

constexpr std::size_t kFileHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::uint32_t kSectionTypeStringTable = 3;
constexpr std::uint32_t kSectionTypeNoBits = 8;
constexpr std::uint16_t kSectionIndexEscape = 0xffff;
// Far beyond any real program, low enough that a hostile header cannot make us allocate much.
constexpr std::uint64_t kMostSections = 1u << 20;
constexpr std::uint64_t kLongestNameTable = 16u << 20;
constexpr std::uint64_t kLongestPlist = 1u << 20;

using Bytes = std::vector<std::uint8_t>;

// Little- or big-endian fields of a header, read from a buffer whose size the caller has checked.
class Fields {
public:
    // Keeps a reference, so the buffer must outlive this object.
    Fields(const Bytes& bytes, bool littleEndian)
        : m_bytes(bytes)
        , m_littleEndian(littleEndian)
    {
    }
    std::uint64_t read(std::size_t offset, std::size_t width) const
    {
        // Takes the most significant byte first in either order: the little-endian bytes 34 12 at
        // width 2 are read from the back, 0x12 and then 0x34, giving 0x1234. A width above 8 would
        // shift the top bytes out.
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t at = m_littleEndian ? offset + width - 1 - i : offset + i;
            value = (value << 8) | m_bytes.at(at);
        }
        return value;
    }
    std::uint16_t u16(std::size_t offset) const { return static_cast<std::uint16_t>(read(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return static_cast<std::uint32_t>(read(offset, 4)); }
    std::uint64_t u64(std::size_t offset) const { return read(offset, 8); }

private:
    const Bytes& m_bytes;
    bool m_littleEndian;
};

struct SectionHeader {
    // An offset into the section name table, not text.
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize)
{
    // Subtracting avoids a sum that could wrap: in a 100-byte file, offset 50 with size 2^64 - 10
    // adds up to 40 and would pass, while here the size is compared with 50 and fails.
    return offset <= fileSize && size <= fileSize - offset;
}

// Reads exactly `size` bytes at `offset`; the caller has checked the range against the file's size.
std::optional<Bytes> readAt(int fd, std::uint64_t offset, std::uint64_t size, std::string& error)
{
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got
            = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::string("cannot read the file: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            error = "the file ended early";
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Borrows the descriptor, which must stay open while the reader is used. readTable has to succeed
// before sectionAt or stringTable run, because it sets the byte order, table, count and name index
// they rely on.
class ElfReader {
public:
    ElfReader(int fd, std::uint64_t fileSize)
        : m_fd(fd)
        , m_fileSize(fileSize)
    {
    }

    // The whole content of the one section named `wanted`.
    Expected<Bytes> sectionNamed(std::string_view wanted)
    {
        using Result = Expected<Bytes>;
        std::string error;
        if (!readTable(error))
            return Result::failure(error);

        auto names = stringTable(error);
        if (!names)
            return Result::failure(error);

        std::optional<SectionHeader> found;
        // The loop runs on after a match, so that a second section of the same name is refused
        // instead of the first one winning. A malformed name in any section fails the whole
        // lookup.
        for (std::uint64_t index = 0; index < m_sectionCount; ++index) {
            const SectionHeader header = sectionAt(index);
            if (header.name >= names->size()) {
                error = "a section name lies outside the section name table";
                return Result::failure(error);
            }
            const auto* start = reinterpret_cast<const char*>(names->data()) + header.name;
            const std::size_t room = names->size() - header.name;
            // The search stops at the table's end; a length equal to `room` means no NUL was
            // found. The check above keeps `room` at 1 or more.
            const std::size_t length = strnlen(start, room);
            if (length == room)
                return Result::failure("a section name is not terminated");
            if (std::string_view(start, length) != wanted)
                continue;
            if (found)
                return Result::failure("the section " + std::string(wanted) + " appears more than once");
            found = header;
        }
        if (!found)
            return Result::failure("the file has no section " + std::string(wanted));
        // Such a section takes up no file space, so its offset and size describe no bytes to read.
        if (found->type == kSectionTypeNoBits)
            return Result::failure("the section " + std::string(wanted) + " has no content in the file");
        if (found->size > kLongestPlist)
            return Result::failure("the section " + std::string(wanted) + " is too large");
        if (!fits(found->offset, found->size, m_fileSize))
            return Result::failure("the section " + std::string(wanted) + " lies outside the file");
        auto content = readAt(m_fd, found->offset, found->size, error);
        if (!content)
            return Result::failure(error);
        return std::move(*content);
    }

private:
    bool readTable(std::string& error)
    {
        // The file's size is not compared with 64 first: a shorter file, even an empty one, fails
        // inside readAt and gets reported as not ELF.
        auto header = readAt(m_fd, 0, kFileHeaderSize, error);
        if (!header) {
            error = "not an ELF file (" + error + ")";
            return false;
        }
        const Bytes& ident = *header;
        if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') {
            error = "not an ELF file";
            return false;
        }
        if (ident[4] != 2) {
            error = "not a 64-bit ELF file";
            return false;
        }
        if (ident[5] != 1 && ident[5] != 2) {
            error = "the ELF file has an unknown byte order";
            return false;
        }
        if (ident[6] != 1) {
            error = "the ELF file has an unknown version";
            return false;
        }
        m_littleEndian = ident[5] == 1;
        const Fields fields(*header, m_littleEndian);
        const std::uint64_t tableOffset = fields.u64(40);
        const std::uint16_t entrySize = fields.u16(58);
        std::uint64_t count = fields.u16(60);
        std::uint64_t namesIndex = fields.u16(62);
        if (tableOffset == 0) {
            error = "the ELF file has no section header table";
            return false;
        }
        if (entrySize != kSectionHeaderSize) {
            error = "the ELF file's section headers have the wrong size";
            return false;
        }
        // One entry must fit before the real count is known, since the first entry may have to
        // supply it.
        if (!fits(tableOffset, kSectionHeaderSize, m_fileSize)) {
            error = "the section header table lies outside the file";
            return false;
        }

        // Counts and indexes too large for the file header sit in the first section header.
        if (count == 0 || namesIndex == kSectionIndexEscape) {
            auto first = readAt(m_fd, tableOffset, kSectionHeaderSize, error);
            if (!first)
                return false;
            const Fields firstFields(*first, m_littleEndian);
            // Each value is replaced on its own: with 70,000 sections the file header holds count
            // 0, and the first entry's size field, at byte 32, holds 70,000. The name table's
            // index comes from its link field at byte 40.
            if (count == 0)
                count = firstFields.u64(32);
            if (namesIndex == kSectionIndexEscape)
                namesIndex = firstFields.u32(40);
        }
        if (count == 0 || count > kMostSections) {
            error = "the ELF file has an implausible number of sections";
            return false;
        }
        // The limit above keeps this product at 64 MiB or less, so it cannot overflow.
        if (!fits(tableOffset, count * kSectionHeaderSize, m_fileSize)) {
            error = "the section header table lies outside the file";
            return false;
        }
        // Index 0 is the reserved null entry in ELF. Staying below the count keeps
        // sectionAt(m_namesIndex) inside the table.
        if (namesIndex == 0 || namesIndex >= count) {
            error = "the ELF file has no valid section name table";
            return false;
        }
        auto table = readAt(m_fd, tableOffset, count * kSectionHeaderSize, error);
        if (!table)
            return false;
        m_table = std::move(*table);
        m_sectionCount = count;
        m_namesIndex = namesIndex;
        return true;
    }

    SectionHeader sectionAt(std::uint64_t index) const
    {
        const Fields fields(m_table, m_littleEndian);
        // Entry 3 starts at byte 192, so its offset is read at 216 and its size at 224. The index
        // must be below m_sectionCount.
        const std::size_t base = static_cast<std::size_t>(index * kSectionHeaderSize);
        SectionHeader header;
        header.name = fields.u32(base + 0);
        header.type = fields.u32(base + 4);
        header.offset = fields.u64(base + 24);
        header.size = fields.u64(base + 32);
        return header;
    }

    std::optional<Bytes> stringTable(std::string& error) const
    {
        const SectionHeader names = sectionAt(m_namesIndex);
        if (names.type != kSectionTypeStringTable) {
            error = "the section name table is not a string table";
            return std::nullopt;
        }
        if (names.size == 0 || names.size > kLongestNameTable) {
            error = "the section name table has an implausible size";
            return std::nullopt;
        }
        if (!fits(names.offset, names.size, m_fileSize)) {
            error = "the section name table lies outside the file";
            return std::nullopt;
        }
        return readAt(m_fd, names.offset, names.size, error);
    }

    int m_fd;
    std::uint64_t m_fileSize;
    bool m_littleEndian = true;
    Bytes m_table;
    std::uint64_t m_sectionCount = 0;
    std::uint64_t m_namesIndex = 0;
};

// The text up to its terminating NUL; only NULs may follow it.
std::optional<std::string_view> terminatedText(const Bytes& content)
{
    // An empty section has no NUL, and its bytes may have no address to hand to strnlen.
    if (content.empty())
        return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(content.data());
    const std::size_t length = strnlen(start, content.size());
    if (length == content.size())
        return std::nullopt;
    for (std::size_t i = length; i < content.size(); ++i) {
        if (content[i] != 0)
            return std::nullopt;
    }
    return std::string_view(start, length);
}

} // namespace

Expected<nlohmann::json> readEmbeddedPlist(const std::filesystem::path& executable, std::string_view section)
{
    using Result = Expected<nlohmann::json>;
    auto fail = [&](const std::string& why) { return Result::failure(executable.string() + ": " + why); };

    // Non-blocking, so that a FIFO in the executable's place cannot hold us at open.
    auto file = openPlainFile(executable, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file.failure == PlainFile::Failure::open)
        return fail(std::string("cannot open: ") + std::strerror(errno));
    if (file.failure == PlainFile::Failure::examine)
        return fail(std::string("cannot examine: ") + std::strerror(errno));
    if (!file)
        return fail("not a regular file");

    ElfReader reader(file.fd.get(), static_cast<std::uint64_t>(file.status.st_size));
    auto content = reader.sectionNamed(section);
    if (!content)
        return fail(content.error());
    const auto text = terminatedText(*content);
    if (!text)
        return fail("the section " + std::string(section) + " does not hold one NUL-terminated text");
    auto document = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
    if (document.is_discarded())
        return fail("the section " + std::string(section) + " is not valid JSON");
    if (!document.is_object())
        return fail("the section " + std::string(section) + " is not a JSON object");
    return document;
}

} // namespace orvane::servicemanagement
