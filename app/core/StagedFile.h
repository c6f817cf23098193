#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"
#include "shared/SystemRoot.h"

namespace orvane {

// A file that the application hands to root: written by the user into a
// fresh folder of its own under the system's temporary folder, from where the
// bundle's takeFile.sh, run as root, takes it into a folder of root's before
// it puts it in place or runs a command on it. The folder goes when the last
// owner lets go (root has usually taken it by then).
// The command line that has root take the file `name` (of `size` bytes and,
// where given, of the SHA-256 `sha256` in lower-case hex) from the user's
// `folder`, whose parent must be root's, and run `command` (the program and
// its arguments, each one shell word) on root's checked copy, named by
// StagedFile::kFileArgument, for at most `seconds`.
std::string takeFileAndRun(const std::string& resourcePath, int seconds, const std::filesystem::path& folder,
    const std::string& name, std::uint64_t size, const std::optional<std::string>& sha256,
    const std::vector<std::string>& command);

class StagedFile {
public:
    static constexpr std::string_view kStagingParent = "/tmp/";
    // The script's last line once the file is in place.
    static constexpr std::string_view kPlaced = "placed";
    // The argument of a command run on the file that names root's copy.
    static constexpr std::string_view kFileArgument = "@file@";

    // `name`: the file's own name inside its folder (no slash).
    static Expected<std::shared_ptr<StagedFile>> create(
        const SystemRoot& root, const std::string& name, std::string_view content);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    std::filesystem::path path() const { return m_folder / m_name; }

    // The command line that puts the file at `destination` as root's, mode
    // 0644, with a time bound; `resourcePath` is the bundle's resources folder.
    std::string placeCommand(const std::string& resourcePath, const std::filesystem::path& destination) const;
    // takeFileAndRun for this file.
    std::string runCommand(const std::string& resourcePath, int seconds,
        const std::optional<std::string>& sha256, const std::vector<std::string>& command) const;
    // Whether the command's output says the file was put in place.
    static bool placed(const std::optional<std::string>& output);

private:
    StagedFile(std::filesystem::path folder, std::string name, std::size_t size);

    std::filesystem::path m_folder;
    std::string m_name;
    std::size_t m_size;
};

} // namespace orvane
