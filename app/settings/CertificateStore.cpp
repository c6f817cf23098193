/*
 * Lists, adds and removes files in a folder that this process never writes to directly: each
 * change is one shell command handed to the helper client. An add first copies the chosen file
 * into a staging folder of its own, and the command copies from there. When the command ends, a
 * block on the main queue looks at the files to decide the outcome and calls back; after an add it
 * also clears the staging folder.
 */
#include "CertificateStore.h"

#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <QPointer>
#include <QUuid>

#include "Dispatch.h"
#include "FileDescriptor.h"
#include "HelperToolClient.h"
#include "SettingsRules.h"

namespace orvane {

namespace {

namespace fs = std::filesystem;

// Far beyond any certificate; a larger file is not taken.
constexpr std::size_t kContentLimit = 16 * 1024 * 1024;

// No value means the file could not be opened or read within the limit, which stays distinct from
// a value that is an empty string.
std::optional<std::string> contentOf(const fs::path& file)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    if (fd.get() < 0 || !readAll(fd.get(), content, kContentLimit))
        return std::nullopt;
    return content;
}

// A dangling link still counts as an entry of the folder.
bool entryExists(const fs::path& path)
{
    std::error_code error;
    // Only a path reported as missing gives not_found. Another error, such as a denied lookup,
    // gives a different type, so the entry counts as present and a removal is not reported as
    // done.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// A fresh folder that only the user can enter.
fs::path makeStagingFolder(const fs::path& parent)
{
    std::error_code ignored;
    fs::create_directories(parent, ignored);
    // The random name gives each add its own folder, so two adds of files with the same name do
    // not share a staged copy.
    const auto name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    auto folder = parent / name;
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

} // namespace

CertificateStore::CertificateStore(const SystemRoot& root, HelperToolClient* client)
    : m_root(root)
    , m_client(client)
    , m_folder(root.resolve(kFolder))
{
}

std::vector<std::string> CertificateStore::list() const
{
    return sortedFolderEntries(m_folder);
}

void CertificateStore::add(const fs::path& chosen, QObject* context, std::function<void(bool added)> done)
{
    const auto name = chosen.filename();
    // Read before the command is sent, so the outcome is compared with what the file held at this
    // moment, even if it changes later.
    const auto expected = contentOf(chosen);
    const auto staging = makeStagingFolder(stagingParent());
    const auto staged = staging / name;
    std::error_code ignored;
    // Failures here show in the outcome check.
    fs::copy_file(chosen, staged, fs::copy_options::overwrite_existing, ignored);
    if (!m_client) {
        fs::remove_all(staging, ignored);
        return;
    }
    const auto destination = m_folder / name;
    auto alive = std::make_shared<QPointer<QObject>>(context);
    m_client->execShellCommand(certificateCopyCommand(staged, destination),
        [alive, expected, staging, destination, done = std::move(done)](auto, auto) {
            // Without a context: the staging folder goes even if the window went.
            dispatch::mainAsync([alive, expected, staging, destination, done] {
                // The first test is needed because two empty optionals compare equal: an
                // unreadable source and a missing destination would otherwise count as added.
                const bool added = expected && contentOf(destination) == expected;
                std::error_code ignored;
                fs::remove_all(staging, ignored);
                if (*alive && done)
                    done(added);
            });
        });
}

void CertificateStore::remove(
    const std::string& name, QObject* context, std::function<void(bool removed)> done)
{
    if (!m_client)
        return;
    const auto path = m_folder / name;
    auto alive = std::make_shared<QPointer<QObject>>(context);
    // The closures capture the path and not the store, so the store need not outlive the command.
    m_client->execShellCommand(
        certificateRemoveCommand(path), [alive, path, done = std::move(done)](auto, auto) {
            dispatch::mainAsync([alive, path, done] {
                if (*alive && done)
                    done(!entryExists(path));
            });
        });
}

} // namespace orvane
