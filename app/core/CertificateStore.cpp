#include "app/core/CertificateStore.h"

#include <memory>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>

#include <QPointer>

#include "app/core/HelperToolClient.h"
#include "app/core/SettingsRules.h"
#include "app/core/StagedFile.h"
#include "platform/dispatch/Dispatch.h"
#include "shared/FileDescriptor.h"
#include "shared/PlainFile.h"

namespace orvane {

namespace {

namespace fs = std::filesystem;

// The chosen file, opened without waiting: a FIFO or a device in its place
// would hold the application.
std::variant<std::string, CertificateStore::AddOutcome> chosenContent(const fs::path& file)
{
    using Outcome = CertificateStore::AddOutcome;
    auto opened = openPlainFile(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened.failure == PlainFile::Failure::open || opened.failure == PlainFile::Failure::examine)
        return Outcome::failed;
    if (!opened)
        return Outcome::notPlainFile;
    if (static_cast<std::uint64_t>(opened.status.st_size) > CertificateStore::kContentLimit)
        return Outcome::tooLarge;
    std::string content;
    if (!readAll(opened.fd.get(), content, CertificateStore::kContentLimit))
        return errno == EFBIG ? Outcome::tooLarge : Outcome::failed;
    return content;
}

// What the stored file holds, read as the chosen one is.
std::optional<std::string> contentOf(const fs::path& file)
{
    auto content = chosenContent(file);
    auto* text = std::get_if<std::string>(&content);
    return text ? std::optional(std::move(*text)) : std::nullopt;
}

// A dangling link still counts as an entry of the folder.
bool entryExists(const fs::path& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

} // namespace

CertificateStore::CertificateStore(const SystemRoot& root, HelperToolClient* client, std::string resourcePath)
    : m_root(root)
    , m_client(client)
    , m_resourcePath(std::move(resourcePath))
    , m_folder(root.resolve(kFolder))
{
}

std::vector<std::string> CertificateStore::list() const
{
    return sortedFolderEntries(m_folder);
}

void CertificateStore::add(const fs::path& chosen, QObject* context, AddDone done)
{
    auto content = chosenContent(chosen);
    if (auto* refused = std::get_if<AddOutcome>(&content); refused && *refused != AddOutcome::failed) {
        if (done)
            done(*refused, std::nullopt);
        return;
    }
    if (!m_client)
        return;
    std::error_code ignored;
    if (!fs::is_directory(m_folder, ignored)) {
        if (done)
            done(AddOutcome::suiteMissing, std::nullopt);
        return;
    }
    auto alive = std::make_shared<QPointer<QObject>>(context);
    const auto* expected = std::get_if<std::string>(&content);
    auto staged = expected ? StagedFile::create(m_root, chosen.filename().string(), *expected)
                           : Expected<std::shared_ptr<StagedFile>>::failure("unreadable");
    if (!staged) {
        dispatch::mainAsync([alive, done] {
            if (*alive && done)
                done(AddOutcome::failed, std::nullopt);
        });
        return;
    }
    const auto destination = m_folder / chosen.filename();
    m_client->execShellCommand((*staged)->placeCommand(m_resourcePath, destination),
        [alive, staged = *staged, expected = *expected, destination, done = std::move(done)](
            auto output, OptionalError error) {
            // The staging folder goes with the last copy of `staged`, even if the window went.
            dispatch::mainAsync(
                [alive, staged, expected, destination, placed = StagedFile::placed(output), done, error] {
                    const bool added = placed && contentOf(destination) == expected;
                    if (*alive && done)
                        done(added ? AddOutcome::added : AddOutcome::failed, error);
                });
        });
}

void CertificateStore::remove(const std::string& name, QObject* context, RemoveDone done)
{
    if (!m_client)
        return;
    const auto path = m_folder / name;
    auto alive = std::make_shared<QPointer<QObject>>(context);
    m_client->execShellCommand(
        certificateRemoveCommand(path), [alive, path, done = std::move(done)](auto, OptionalError error) {
            dispatch::mainAsync([alive, path, done, error] {
                if (*alive && done)
                    done(!entryExists(path), error);
            });
        });
}

} // namespace orvane
