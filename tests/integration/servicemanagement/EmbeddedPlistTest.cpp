#include "platform/servicemanagement/EmbeddedPlist.h"
#include "tests/fixtures/TempFolder.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::servicemanagement::readEmbeddedPlist;

// A real section in this very program, put there by the compiler and linker.
[[gnu::used, gnu::section(".orvane_test_plist")]] const char testPlist[] = R"({"Label": "in this test"})";

// These three are section types from the ELF standard: contents stored in the file, a string
// table, and a section that takes up no room in the file.
constexpr std::uint32_t kProgramBits = 1;
constexpr std::uint32_t kStringTable = 3;
constexpr std::uint32_t kNoBits = 8;
// This is 2^64 - 4, so adding a size of 4 or more wraps around to a small number. An end computed
// as offset + size would then seem to lie inside the file; for a table of 256 bytes it comes out
// as 252.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max() - 3;

// `content` is stored byte for byte, so a section that needs a closing NUL must bring it along in
// the string.
struct SectionSpec {
    std::string name;
    std::uint32_t type;
    std::string content;
};

// A small ELF64 file laid out as header, name table, section contents, section header table.
struct ElfImage {
    std::vector<std::uint8_t> bytes;
    std::size_t tableOffset = 0;
    std::size_t namesOffset = 0;
    std::size_t namesSize = 0;
    // Has to be set before the first put, because it decides the byte order of the numbers written
    // from then on.
    bool bigEndian = false;

    // Writes the lowest `width` bytes of a number in the image's byte order. 0x0102 with width 2
    // becomes 02 01 in little-endian; in big-endian the first shift is 8, which gives 01 02. A
    // position outside the image throws through at().
    void put(std::size_t at, std::uint64_t value, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t shift = 8 * (bigEndian ? width - 1 - i : i);
            bytes.at(at + i) = static_cast<std::uint8_t>(value >> shift);
        }
    }
    // Section headers are 64 bytes each in ELF64, so header 2 starts 128 bytes into the table. The
    // setters below add the field's offset within that header.
    std::size_t header(std::size_t index) const { return tableOffset + 64 * index; }
    void setSectionName(std::size_t index, std::uint32_t name) { put(header(index) + 0, name, 4); }
    void setSectionType(std::size_t index, std::uint32_t type) { put(header(index) + 4, type, 4); }
    void setSectionOffset(std::size_t index, std::uint64_t offset) { put(header(index) + 24, offset, 8); }
    void setSectionSize(std::size_t index, std::uint64_t size) { put(header(index) + 32, size, 8); }
    void setSectionLink(std::size_t index, std::uint32_t link) { put(header(index) + 40, link, 4); }
    // This setter and the next three write the file header at fixed ELF64 positions. They leave
    // the members of the struct alone, so tableOffset still tells where the table really is after
    // a case has redirected the header.
    void setTableOffset(std::uint64_t offset) { put(40, offset, 8); }
    void setEntrySize(std::uint16_t size) { put(58, size, 2); }
    void setSectionCount(std::uint16_t count) { put(60, count, 2); }
    void setNamesIndex(std::uint16_t index) { put(62, index, 2); }
};

// Section 0 is the null section, 1 the name table, then `sections` in order.
ElfImage buildElf(const std::vector<SectionSpec>& sections, bool bigEndian = false)
{
    ElfImage image;
    image.bigEndian = bigEndian;
    image.bytes.assign(64, 0);
    // The magic number, then class 2 for 64-bit, the byte order (1 little, 2 big) and version 1.
    // The rest of the 16 identification bytes stay zero.
    const std::uint8_t ident[] = { 0x7f, 'E', 'L', 'F', 2, static_cast<std::uint8_t>(bigEndian ? 2 : 1), 1 };
    std::copy(std::begin(ident), std::end(ident), image.bytes.begin());

    // A string table starts with a NUL, so that name offset 0 means the empty name, as the null
    // section has it.
    std::string names(1, '\0');
    std::vector<std::uint32_t> nameOffsets;
    const std::uint32_t namesName = static_cast<std::uint32_t>(names.size());
    names += ".shstrtab";
    names += '\0';
    for (const auto& section : sections) {
        // The offset is noted before the name is appended. With the usual sections, ".shstrtab"
        // sits at 1, ".orvane_info_plist" at 11 and ".text" at 30, for 36 bytes in all.
        nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
        names += section.name;
        names += '\0';
    }
    image.namesOffset = image.bytes.size();
    image.namesSize = names.size();
    image.bytes.insert(image.bytes.end(), names.begin(), names.end());
    std::vector<std::size_t> contentOffsets;
    for (const auto& section : sections) {
        contentOffsets.push_back(image.bytes.size());
        image.bytes.insert(image.bytes.end(), section.content.begin(), section.content.end());
    }
    // No padding is added, so the table may start at an odd offset. For the usual sections that is
    // 64 + 36 + 83 + 4 = 187, and the reader has to cope with headers that are not aligned.
    image.tableOffset = image.bytes.size();
    // Two more than the caller gave: the null section and the name table.
    const std::size_t count = sections.size() + 2;
    // The new bytes are zero, which already makes header 0 a valid null section. The image grows
    // here because put cannot write past its end.
    image.bytes.resize(image.bytes.size() + 64 * count, 0);

    image.put(16, 2, 2); // an executable
    image.put(18, 62, 2); // for x86-64
    image.put(20, 1, 4);
    image.setTableOffset(image.tableOffset);
    image.put(52, 64, 2);
    image.setEntrySize(64);
    image.setSectionCount(static_cast<std::uint16_t>(count));
    image.setNamesIndex(1);

    image.setSectionName(1, namesName);
    image.setSectionType(1, kStringTable);
    image.setSectionOffset(1, image.namesOffset);
    image.setSectionSize(1, names.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // The caller's sections follow the two fixed ones, so sections[0] has header 2. The cases
        // below use these numbers directly.
        image.setSectionName(i + 2, nameOffsets[i]);
        image.setSectionType(i + 2, sections[i].type);
        image.setSectionOffset(i + 2, contentOffsets[i]);
        image.setSectionSize(i + 2, sections[i].content.size());
    }
    return image;
}

// Adds the NUL to the string's own length, so it is counted in the section size and written to the
// file.
std::string terminated(std::string text)
{
    text.push_back('\0');
    return text;
}

const std::string kInfoText
    = R"({"CFBundleIdentifier": "com.kestrum.mac.orvane.helper", "CFBundleVersion": "1440"})";

// Puts the info list in section 2 and ".text" in section 3. The second one lets cases damage a
// section other than the one being read.
std::vector<SectionSpec> usualSections()
{
    return { { ".orvane_info_plist", kProgramBits, terminated(kInfoText) },
        { ".text", kProgramBits, "code" } };
}

class EmbeddedPlistTest : public ::testing::Test {
protected:
    // Replaces a file of the same name, so the cases can reuse one path. The stream is closed when
    // the function returns, and the contents are therefore complete before the reader opens the
    // file.
    fs::path write(const std::vector<std::uint8_t>& bytes, const std::string& name = "program")
    {
        const fs::path path = m_folder / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    orvane::testing::TempFolder m_folder { "orvane-elf-" };
};

TEST_F(EmbeddedPlistTest, ReadsTheSectionOfARealExecutable)
{
    // On Linux this link leads to the running test program, which carries testPlist. The string
    // literal brings its own closing NUL, as the reader demands.
    const auto plist = readEmbeddedPlist("/proc/self/exe", ".orvane_test_plist");
    ASSERT_TRUE(plist) << plist.error();
    EXPECT_EQ(*plist, json({ { "Label", "in this test" } }));
}

#ifdef ORVANE_DAEMON_PATH
TEST_F(EmbeddedPlistTest, ReadsBothListsOfTheDaemon)
{
    const auto info = readEmbeddedPlist(ORVANE_DAEMON_PATH, orvane::servicemanagement::kInfoPlistSection);
    ASSERT_TRUE(info) << info.error();
    // value() returns the given default for a missing key instead of throwing, so a missing entry
    // fails as an ordinary comparison.
    EXPECT_EQ(info->value("CFBundleIdentifier", ""), "com.kestrum.mac.orvane.helper");
    EXPECT_EQ(info->value("CFBundleVersion", ""), ORVANE_BUILD_NUMBER);

    const auto job = readEmbeddedPlist(ORVANE_DAEMON_PATH, orvane::servicemanagement::kLaunchdPlistSection);
    ASSERT_TRUE(job) << job.error();
    // This is the list as built into the daemon. It has no ProgramArguments or environment, and
    // its Mach service is plain `true`; the job file that an installation writes carries those
    // details in addition.
    EXPECT_EQ(*job,
        json({ { "Label", "com.kestrum.mac.orvane.helper" },
            { "StandardOutPath", "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log" },
            { "StandardErrorPath", "/Library/Logs/Tamrix/com.kestrum.mac.orvane.helper.log" },
            { "MachServices", { { "com.kestrum.mac.orvane.helper", true } } } }));
}
#endif

TEST_F(EmbeddedPlistTest, AcceptsWellFormedFilesAndRefusesMalformedOnes)
{
    struct Case {
        const char* name;
        std::function<ElfImage()> image;
        // Empty: the usual info list is read.
        std::string error;
        const char* section = ".orvane_info_plist";
    };
    auto usual = [](std::function<void(ElfImage&)> change) {
        return [change] {
            ElfImage image = buildElf(usualSections());
            change(image);
            return image;
        };
    };
    auto withInfo = [](std::string content, std::uint32_t type = kProgramBits) {
        return [content, type] { return buildElf({ { ".orvane_info_plist", type, content } }); };
    };
    const std::vector<Case> cases = {
        { "well formed", usual([](ElfImage&) {}), "" },
        { "big-endian", [] { return buildElf(usualSections(), true); }, "" },
        { "section count in the first header", usual([](ElfImage& e) {
             e.setSectionCount(0);
             e.setSectionSize(0, 4);
         }),
            "" },
        { "name table index in the first header", usual([](ElfImage& e) {
             e.setNamesIndex(0xffff);
             e.setSectionLink(0, 1);
         }),
            "" },
        { "empty file", usual([](ElfImage& e) { e.bytes.clear(); }), "not an ELF file" },
        { "cut inside the header", usual([](ElfImage& e) { e.bytes.resize(20); }), "not an ELF file" },
        { "a script", usual([](ElfImage& e) {
             const std::string script = "#!/bin/sh\n" + std::string(80, '#') + "\n";
             e.bytes.assign(script.begin(), script.end());
         }),
            "not an ELF file" },
        { "32-bit", usual([](ElfImage& e) { e.bytes[4] = 1; }), "not a 64-bit ELF file" },
        { "unknown byte order", usual([](ElfImage& e) { e.bytes[5] = 7; }), "unknown byte order" },
        { "unknown version", usual([](ElfImage& e) { e.bytes[6] = 0; }), "unknown version" },
        { "no section table", usual([](ElfImage& e) { e.setTableOffset(0); }), "no section header table" },
        { "table past the end", usual([](ElfImage& e) { e.setTableOffset(e.bytes.size() + 64); }),
            "section header table lies outside the file" },
        { "table offset wraps around", usual([](ElfImage& e) { e.setTableOffset(kHuge); }),
            "section header table lies outside the file" },
        { "table cut short", usual([](ElfImage& e) { e.bytes.resize(e.bytes.size() - 10); }),
            "section header table lies outside the file" },
        { "wrong header size", usual([](ElfImage& e) { e.setEntrySize(40); }), "wrong size" },
        { "count too large for the file", usual([](ElfImage& e) { e.setSectionCount(60000); }),
            "section header table lies outside the file" },
        { "implausible extended count", usual([](ElfImage& e) {
             e.setSectionCount(0);
             e.setSectionSize(0, 1ULL << 40);
         }),
            "implausible number of sections" },
        { "name table index out of range", usual([](ElfImage& e) { e.setNamesIndex(9); }),
            "no valid section name table" },
        { "name table index zero", usual([](ElfImage& e) { e.setNamesIndex(0); }),
            "no valid section name table" },
        { "name table of another type", usual([](ElfImage& e) { e.setNamesIndex(2); }),
            "not a string table" },
        { "name table past the end", usual([](ElfImage& e) { e.setSectionOffset(1, e.bytes.size()); }),
            "section name table lies outside the file" },
        { "name table offset wraps around", usual([](ElfImage& e) { e.setSectionOffset(1, kHuge); }),
            "section name table lies outside the file" },
        { "name table of absurd size", usual([](ElfImage& e) { e.setSectionSize(1, kHuge); }),
            "implausible size" },
        { "name outside the name table", usual([](ElfImage& e) { e.setSectionName(3, 100000); }),
            "outside the section name table" },
        { "name without its end", usual([](ElfImage& e) { e.bytes[e.namesOffset + e.namesSize - 1] = 'x'; }),
            "not terminated" },
        { "content past the end", usual([](ElfImage& e) { e.setSectionOffset(2, e.bytes.size() - 2); }),
            "lies outside the file" },
        { "content offset wraps around", usual([](ElfImage& e) { e.setSectionOffset(2, kHuge); }),
            "lies outside the file" },
        { "content of absurd size", usual([](ElfImage& e) { e.setSectionSize(2, kHuge); }), "too large" },
        { "no such section", usual([](ElfImage&) {}), "has no section .orvane_launchd_plist",
            ".orvane_launchd_plist" },
        { "section twice",
            [] {
                auto sections = usualSections();
                sections.push_back(sections.front());
                return buildElf(sections);
            },
            "appears more than once" },
        { "section without content", withInfo(terminated(kInfoText), kNoBits), "has no content in the file" },
        { "text without its NUL", withInfo(kInfoText), "NUL-terminated" },
        { "empty section", withInfo(""), "NUL-terminated" },
        { "more after the NUL", withInfo(terminated(kInfoText) + "x"), "NUL-terminated" },
        { "not JSON", withInfo(terminated("{\"CFBundleIdentifier\": ")), "not valid JSON" },
        { "not UTF-8", withInfo(terminated("{\"CFBundleIdentifier\": \"\xff\"}")), "not valid JSON" },
        { "JSON but not an object", withInfo(terminated("[1, 2]")), "not a JSON object" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(c.image().bytes);
        const auto plist = readEmbeddedPlist(file, c.section);
        if (c.error.empty()) {
            ASSERT_TRUE(plist) << plist.error();
            EXPECT_EQ(*plist, json::parse(kInfoText));
        } else {
            ASSERT_FALSE(plist);
            EXPECT_NE(plist.error().find(c.error), std::string::npos) << plist.error();
            EXPECT_EQ(plist.error().rfind(file.string() + ": ", 0), 0u) << plist.error();
        }
    }
}

TEST_F(EmbeddedPlistTest, RefusesWhatIsNotARegularFile)
{
    // Opening fails for a missing file, but a folder can be opened for reading on Linux, so the
    // reader needs a separate check of the file type.
    const auto missing = readEmbeddedPlist(m_folder / "nothing", ".orvane_info_plist");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();

    const auto folder = readEmbeddedPlist(m_folder, ".orvane_info_plist");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();
}

// Random damage to the headers must only ever give an answer, never a read
// out of bounds (the sanitizer build shows those) or a crash.
TEST_F(EmbeddedPlistTest, SurvivesDamagedHeaders)
{
    const ElfImage original = buildElf(usualSections());
    // A fixed seed makes mt19937 give the same sequence in every run, so a failing round can be
    // repeated.
    std::mt19937 random(1440);
    // Only the file header and the section header table are damaged: 64 + 4 * 64 = 320 positions.
    // The names and contents between them keep their bytes.
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < 64; ++i)
        places.push_back(i);
    for (std::size_t i = original.tableOffset; i < original.bytes.size(); ++i)
        places.push_back(i);
    for (int round = 0; round < 2000; ++round) {
        ElfImage damaged = original;
        // Between one and four bytes are overwritten; a place may be drawn twice, or get the value
        // it already had.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i)
            damaged.bytes[places[random() % places.size()]] = static_cast<std::uint8_t>(random());
        // About one round in eight also cuts the file, to a length from 0 up to one byte less than
        // before.
        if (random() % 8 == 0)
            damaged.bytes.resize(random() % damaged.bytes.size());
        const auto plist = readEmbeddedPlist(write(damaged.bytes), ".orvane_info_plist");
        // Success and error are both fine here, since some damage hits fields that do not matter
        // for the lookup. Only a successful result has something left to check.
        if (plist) {
            EXPECT_TRUE(plist->is_object());
        }
    }
}

} // namespace
