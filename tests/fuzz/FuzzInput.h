#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

// What every fuzz target needs: the input as bytes or text, a fault that
// aborts so that libFuzzer keeps the input, and a private folder for the
// parsers that read files.
namespace orvane::fuzz {

inline std::span<const std::uint8_t> bytesOf(const std::uint8_t* data, std::size_t size)
{
    return { data, size };
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

// A property the parser must keep; a broken one is a finding, kept by
// libFuzzer as the input that aborted.
inline void requireAt(bool holds, const char* what, const char* file, int line)
{
    if (holds)
        return;
    std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_REQUIRE(condition)                                                                              \
    ::orvane::fuzz::requireAt(static_cast<bool>(condition), #condition, __FILE__, __LINE__)

// One folder per process, removed at exit.
inline const std::filesystem::path& scratchFolder()
{
    static const struct Folder {
        std::filesystem::path path;
        Folder()
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
            FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
            path = pattern;
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

// The input as the whole of `file`.
inline void writeWhole(const std::filesystem::path& file, std::string_view content)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_REQUIRE(out);
}

} // namespace orvane::fuzz
