#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codesign/MappedCode.h"
#include "shared/FileDescriptor.h"

namespace {

using namespace orvane::codesign;

TEST(MappedCode, OnlyExecutableMappingsAreKeptWithTheirFields)
{
    // Four of these seven lines are kept. The two without x are dropped, and so is [vsyscall],
    // although it is executable. Addresses, offsets and device numbers are hexadecimal, so 103:2a
    // becomes 0x103 and 0x2a, but inodes are decimal. The padding before a path is skipped, while
    // the double space inside one stays.
    const std::string maps
        = "55d0c0a00000-55d0c0a02000 r--p 00000000 fd:01 1835 /usr/bin/probe\n"
          "55d0c0a02000-55d0c0a05000 r-xp 00002000 fd:01 1835 /usr/bin/probe\n"
          "7f1e2c000000-7f1e2c021000 rw-p 00000000 00:00 0 \n"
          "7f1e2d028000-7f1e2d17d000 r-xs 00028000 103:2a 262162   /usr/lib/with two  spaces.so\n"
          "7ffc3a1f3000-7ffc3a1f5000 r-xp 00000000 00:00 0                          [vdso]\n"
          "7f1e2c100000-7f1e2c101000 rwxp 00000000 00:00 0 \n"
          "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
    auto parsed = parseExecutableMappings(maps, "maps");
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<std::pair<ExecutableMapping, std::string>> expected = {
        { { 0x55d0c0a02000, 0x55d0c0a05000, 0x2000, 1835, 0xfd, 0x01, kReadable | kExecutable, false },
            "/usr/bin/probe" },
        { { 0x7f1e2d028000, 0x7f1e2d17d000, 0x28000, 262162, 0x103, 0x2a, kReadable | kExecutable | kShared,
              false },
            "/usr/lib/with two  spaces.so" },
        { { 0x7ffc3a1f3000, 0x7ffc3a1f5000, 0, 0, 0, 0, kReadable | kExecutable, true }, "[vdso]" },
        { { 0x7f1e2c100000, 0x7f1e2c101000, 0, 0, 0, 0, kReadable | kWritable | kExecutable, false }, "" },
    };
    // The loop indexes parsed by the size of expected, so a shorter result has to stop the test
    // here.
    ASSERT_EQ(parsed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].second);
        EXPECT_TRUE((*parsed)[i].mapping == expected[i].first);
        EXPECT_EQ((*parsed)[i].path, expected[i].second);
    }
    auto judged = checkMappedFiles(*parsed, 0, 0);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error(), "the peer runs code from /usr/bin/probe, which is no longer that file");
}

// The lines lack, in turn, an end address, the fourth permission letter, the colon in the device,
// a numeric inode and any fields at all.
TEST(MappedCode, MalformedLinesAreRefused)
{
    for (const char* line :
        { "55d0c0a00000 r-xp 00000000 fd:01 1835 /p\n", "55d0c0a00000-55d0c0a02000 r-x 0 fd:01 1835\n",
            "55d0c0a00000-55d0c0a02000 r-xp 00000000 fd01 1835 /p\n",
            "55d0c0a00000-55d0c0a02000 r-xp 0 fd:01 x /p\n", "garbage\n" }) {
        SCOPED_TRACE(line);
        auto parsed = parseExecutableMappings(line, "/proc/1/maps");
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "/proc/1/maps has a malformed line");
    }
}

// The kernel's own list, where it gives one, describes the same mappings as
// the text, or no recheck could ever keep its verdict.
TEST(MappedCode, TheKernelsListMatchesTheText)
{
    orvane::FileDescriptor maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(maps.get(), 0);
    std::vector<ExecutableMapping> mappings;
    // Two levels of result: an error means that the query failed, while a false value means that
    // this kernel offers no such list, which skips the test.
    auto listed = queryExecutableMappings(maps.get(), mappings);
    ASSERT_TRUE(listed) << listed.error();
    if (!*listed)
        GTEST_SKIP() << "this kernel cannot list mappings one by one";
    std::string text;
    // Read after the query, so the two lists agree only if no executable mapping comes or goes in
    // between; nothing that loads a library belongs here.
    ASSERT_TRUE(orvane::readAll(maps.get(), text));
    auto parsed = parseExecutableMappings(text, "/proc/self/maps");
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<ExecutableMapping> fromText;
    for (const auto& file : *parsed)
        fromText.push_back(file.mapping);
    // Two empty lists would also be equal and prove nothing, yet a running process must have code
    // mapped.
    EXPECT_FALSE(fromText.empty());
    EXPECT_TRUE(mappings == fromText) << text;
}

} // namespace
