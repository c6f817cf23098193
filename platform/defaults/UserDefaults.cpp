#include "platform/defaults/UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/AtomicFile.h"
#include "shared/FileDescriptor.h"
#include "shared/PlainFile.h"

namespace orvane::defaults {

namespace {

namespace fs = std::filesystem;

// Preferences are a few kilobytes; a file far larger is not ours to parse.
constexpr std::size_t kLargestFile = 16u << 20;

fs::path underConfigFolder(const fs::path& configFolder)
{
    return configFolder / "orvane-tamrix" / "defaults.json";
}

// Null counts as not absolute, so an unset variable leads to the next choice just as a relative
// one does.
bool isAbsolute(const char* path)
{
    return path && path[0] == '/';
}

} // namespace

UserDefaults::UserDefaults(std::filesystem::path file)
    : m_file(std::move(file))
{
    // An unusable file gives no values, and its problem is not reported here; change() reads the
    // file again and reports it then.
    m_values = readFile().values;
}

std::filesystem::path UserDefaults::standardFile()
{
    // Relative values are to be ignored, as the base-directory convention says.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); isAbsolute(config))
        return underConfigFolder(config);
    if (const char* home = std::getenv("HOME"); isAbsolute(home))
        return underConfigFolder(fs::path(home) / ".config");
    if (const passwd* user = ::getpwuid(::getuid()); user && isAbsolute(user->pw_dir))
        return underConfigFolder(fs::path(user->pw_dir) / ".config");
    // With no folder found the path is empty, which the other methods take as having no file.
    return {};
}

// Gives a copy. A stored JSON null comes back as a null value, which is not the same as nullopt
// for a missing key.
std::optional<nlohmann::json> UserDefaults::objectForKey(std::string_view key) const
{
    const auto found = m_values.find(key);
    if (found == m_values.end())
        return std::nullopt;
    return *found;
}

bool UserDefaults::boolForKeyDefaultingToTrue(std::string_view key) const
{
    const auto found = m_values.find(key);
    if (found == m_values.end())
        return true;
    if (found->is_boolean())
        return found->get<bool>();
    // Compared as a double, so 0.5 is true; a cast to a whole number would make it false.
    if (found->is_number_float())
        return found->get<double>() != 0.0;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>() != 0;
    if (found->is_number_integer())
        return found->get<std::int64_t>() != 0;
    // Even the text "false" ends here and reads as true.
    return true;
}

Expected<void> UserDefaults::setBool(std::string_view key, bool value)
{
    return change(key, nlohmann::json(value));
}

Expected<void> UserDefaults::setObject(std::string_view key, nlohmann::json value)
{
    return change(key, std::move(value));
}

// An empty optional stands for removal, whereas setObject with a JSON null stores that null.
Expected<void> UserDefaults::removeObject(std::string_view key)
{
    return change(key, std::nullopt);
}

UserDefaults::Contents UserDefaults::readFile() const
{
    Contents contents;
    if (m_file.empty())
        return contents;
    auto opened = openPlainFile(m_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened.failure == PlainFile::Failure::open) {
        if (errno != ENOENT) {
            contents.state = FileState::Unusable;
            contents.problem = m_file.string() + " cannot be opened: " + std::strerror(errno);
        }
        return contents;
    }
    contents.state = FileState::Unusable;
    if (!opened) {
        contents.problem = m_file.string() + " is not a regular file";
        return contents;
    }
    const FileDescriptor& fd = opened.fd;
    std::string text;
    if (!readAll(fd.get(), text, kLargestFile)) {
        contents.problem = errno == EFBIG ? m_file.string() + " is too large to be a preferences file"
                                          : m_file.string() + " cannot be read: " + std::strerror(errno);
        return contents;
    }
    // An empty file holds nothing that a write could lose.
    if (text.empty()) {
        contents.state = FileState::Readable;
        return contents;
    }
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        contents.problem = m_file.string() + " does not hold a JSON object";
        return contents;
    }
    contents.state = FileState::Readable;
    contents.values = std::move(document);
    return contents;
}

// The values must be a JSON object, since a text key cannot index an array. Erasing a key that is
// not there does nothing.
void UserDefaults::applyUnsaved(nlohmann::json& values) const
{
    for (const auto& [key, value] : m_unsaved) {
        if (value)
            values[key] = *value;
        else
            values.erase(key);
    }
}

Expected<void> UserDefaults::change(std::string_view key, std::optional<nlohmann::json> value)
{
    // By the time this runs, m_values already holds the change, so a handler that looks the key up
    // sees the new value.
    auto report = [this](const std::string& why) {
        if (m_writeFailed)
            m_writeFailed(why);
        return Expected<void>::failure(why);
    };
    // Noted before anything can fail, so that each failure below keeps it. A second change of the
    // same key replaces the first.
    m_unsaved.insert_or_assign(std::string(key), std::move(value));

    // Another writer's keys are kept: the change goes onto what the file holds now.
    Contents contents = readFile();
    if (contents.state == FileState::Unusable) {
        // The contents are empty in this case, so the change goes onto the values known so far.
        applyUnsaved(m_values);
        return report("The preferences were not saved: " + contents.problem + "; it is left as it is");
    }
    applyUnsaved(contents.values);
    m_values = contents.values;

    // Without a file m_unsaved is never cleared, and it alone carries the values from one change
    // to the next.
    if (m_file.empty())
        return report("The preferences were not saved: there is no preferences file");
    std::error_code error;
    if (m_file.has_parent_path())
        fs::create_directories(m_file.parent_path(), error);
    if (error) {
        return report("The preferences were not saved: cannot create " + m_file.parent_path().string() + ": "
            + error.message());
    }
    // A text that is not UTF-8 is stored with replacement characters rather than not at all.
    const std::string text = m_values.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto written = replaceFileAtomically(m_file, text, 0600); !written)
        return report("The preferences were not saved: " + written.error());
    // If "a" could not be saved and a later change of "b" succeeds, that write held both, and
    // neither is pending any more.
    m_unsaved.clear();
    return {};
}

} // namespace orvane::defaults
