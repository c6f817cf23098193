#include "app/zigbee/PairingStore.h"

#include <chrono>
#include <memory>
#include <system_error>

#include <QPointer>

#include "app/core/HelperToolClient.h"
#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/ReceiverTools.h"
#include "platform/dispatch/Dispatch.h"

namespace orvane {

PairingStore::PairingStore(
    const SystemRoot& root, HelperToolClient* client, std::optional<std::string> resourcePath)
    : m_client(client)
    , m_resourcePath(std::move(resourcePath))
    , m_folder(root.resolve(kFolder))
{
}

std::string PairingStore::filePath(const std::string& filename) const
{
    return m_folder.string() + filename;
}

std::vector<FileItem> PairingStore::list() const
{
    return listPairingData(m_folder.string());
}

Expected<FileItem> PairingStore::item(const std::string& filename) const
{
    return makeFileItem(m_folder.string(), filename);
}

bool PairingStore::holds(const std::string& filename) const
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(filePath(filename), error));
}

bool PairingStore::hasTools() const
{
    return zigbee::pathForTool(m_resourcePath, zigbee::kIoTool)
        && zigbee::pathForTool(m_resourcePath, zigbee::kPairingTool);
}

Expected<std::optional<std::string>> PairingStore::findDongleLine(const std::string& iotoolPath)
{
    auto lines = zigbee::listSerialPorts(iotoolPath);
    if (!lines)
        return Expected<std::optional<std::string>>::failure("the port listing is not UTF-8");
    return pairingReceiverLine(*lines);
}

void PairingStore::backup(QObject* context, ReplyHandler done) const
{
    runOnReceiver(
        [](const std::string& tool, const std::string& line) {
            auto filename = backupFileName(portSuffix(line), std::chrono::system_clock::now());
            auto command = zigbee::pairingBackupCommand(tool, zigbee::devicePathForPortLine(line), filename);
            return ReceiverCommand { std::move(command), std::move(filename) };
        },
        context, std::move(done));
}

void PairingStore::restore(const std::string& filename, QObject* context, ReplyHandler done) const
{
    runOnReceiver(
        [path = filePath(filename)](const std::string& tool, const std::string& line) {
            return ReceiverCommand {
                zigbee::pairingRestoreCommand(tool, zigbee::devicePathForPortLine(line), path), {}
            };
        },
        context, std::move(done));
}

// `command` gives root's command for the receiver's port line.
void PairingStore::runOnReceiver(CommandForLine command, QObject* context, ReplyHandler done) const
{
    const auto iotool = zigbee::pathForTool(m_resourcePath, zigbee::kIoTool);
    const auto zigbeeutil = zigbee::pathForTool(m_resourcePath, zigbee::kPairingTool);
    if (!iotool || !zigbeeutil)
        return;
    auto alive = std::make_shared<QPointer<QObject>>(context);
    dispatch::globalAsync([iotool = *iotool, zigbeeutil = *zigbeeutil, client = m_client, alive,
                              command = std::move(command), done = std::move(done)] {
        auto line = findDongleLine(iotool);
        dispatch::mainAsync([zigbeeutil, client, alive, line = std::move(line), command, done] {
            if (!*alive)
                return;
            Reply reply;
            if (!line) {
                reply.status = Reply::Status::listingUnreadable;
                return done(std::move(reply));
            }
            if (!*line) {
                reply.status = Reply::Status::receiverNotFound;
                return done(std::move(reply));
            }
            auto [shellCommand, filename] = command(zigbeeutil, **line);
            reply.filename = filename;
            if (!client) {
                reply.status = Reply::Status::notSent;
                return done(std::move(reply));
            }
            client->execShellCommand(shellCommand,
                [alive, done, filename = std::move(filename)](
                    std::optional<std::string> output, OptionalError error) {
                    dispatch::mainAsync(
                        [alive, done, filename, output = std::move(output), error = std::move(error)] {
                            if (*alive)
                                done(Reply { Reply::Status::answered, output, error, filename });
                        });
                });
        });
    });
}

void PairingStore::remove(const std::string& filename, QObject* context,
    std::function<void(bool removed, OptionalError error)> done) const
{
    if (!m_client)
        return;
    auto alive = std::make_shared<QPointer<QObject>>(context);
    m_client->execShellCommand(removeFileCommand(filePath(filename)),
        [alive, store = *this, filename, done = std::move(done)](auto, OptionalError error) {
            dispatch::mainAsync([alive, store, filename, done, error] {
                if (*alive && done)
                    done(!store.holds(filename), error);
            });
        });
}

} // namespace orvane
