#include "app/core/StagedFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <QUuid>

#include "platform/log/AppLog.h"
#include "shared/FileDescriptor.h"
#include "shared/ShellWords.h"

namespace orvane {

namespace {

// Root's copy of a user's file never waits longer than this on it.
constexpr int kPlaceSeconds = 30;

std::string takeCommand(const std::string& resourcePath, int seconds, std::string_view verb,
    const std::filesystem::path& folder, const std::string& name, std::uint64_t size)
{
    const auto script = std::filesystem::path(resourcePath) / "takeFile.sh";
    return "sudo /usr/bin/timeout " + std::to_string(seconds) + " " + shellWord(script.string()) + " "
        + std::string(verb) + " " + shellWord(folder.string()) + " " + shellWord(name) + " "
        + std::to_string(size);
}

} // namespace

Expected<std::shared_ptr<StagedFile>> StagedFile::create(
    const SystemRoot& root, const std::string& name, std::string_view content)
{
    using Result = Expected<std::shared_ptr<StagedFile>>;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return Result::failure(name + " is not a file name");
    const auto parent = root.resolve(kStagingParent);
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    const auto uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    auto folder = parent / uuid;
    if (::mkdir(folder.c_str(), 0700) != 0)
        return Result::failure("cannot make " + folder.string() + ": " + std::strerror(errno));
    std::shared_ptr<StagedFile> staged(new StagedFile(folder, name, content.size()));
    const auto file = staged->path();
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || !writeAll(fd.get(), content) || ::close(fd.release()) != 0)
        return Result::failure("cannot write " + file.string() + ": " + std::strerror(errno));
    return staged;
}

StagedFile::StagedFile(std::filesystem::path folder, std::string name, std::size_t size)
    : m_folder(std::move(folder))
    , m_name(std::move(name))
    , m_size(size)
{
}

StagedFile::~StagedFile()
{
    std::error_code error;
    std::filesystem::remove_all(m_folder, error);
    if (error)
        log::appLog("Cannot remove " + m_folder.string() + ": " + error.message() + "\n");
}

std::string takeFileAndRun(const std::string& resourcePath, int seconds, const std::filesystem::path& folder,
    const std::string& name, std::uint64_t size, const std::optional<std::string>& sha256,
    const std::vector<std::string>& command)
{
    std::string line = takeCommand(resourcePath, seconds, "run", folder, name, size) + " "
        + shellWord(sha256.value_or("-"));
    for (const auto& word : command)
        line += " " + shellWord(word);
    return line;
}

std::string StagedFile::placeCommand(
    const std::string& resourcePath, const std::filesystem::path& destination) const
{
    return takeCommand(resourcePath, kPlaceSeconds, "place", m_folder, m_name, m_size) + " "
        + shellWord(destination.string());
}

std::string StagedFile::runCommand(const std::string& resourcePath, int seconds,
    const std::optional<std::string>& sha256, const std::vector<std::string>& command) const
{
    return takeFileAndRun(resourcePath, seconds, m_folder, m_name, m_size, sha256, command);
}

bool StagedFile::placed(const std::optional<std::string>& output)
{
    if (!output)
        return false;
    std::string_view text = *output;
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    const auto lineStart = text.rfind('\n');
    return text.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1) == kPlaced;
}

} // namespace orvane
