#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/zigbee/PairingData.h"
#include "shared/ErrorValue.h"
#include "shared/Expected.h"
#include "shared/SystemRoot.h"

class QObject;

namespace orvane {

class HelperToolClient;

// The receiver's pairing data: the backups in root's folder, and the
// backup, restore and delete that go through the daemon's shell command.
// Called on the main thread; answers come on the main queue, and only while
// their context object lives.
class PairingStore {
public:
    // Ends with a slash.
    static constexpr std::string_view kFolder = "/Library/Application Support/Tamrix/spmgr/backup_zigbee/";

    // How a backup or a restore ended.
    struct Reply {
        enum class Status {
            // The port listing was unreadable: nothing was sent.
            listingUnreadable,
            // No receiver among the ports: nothing was sent.
            receiverNotFound,
            // No client: nothing could be sent.
            notSent,
            // The daemon answered the command.
            answered,
        };
        Status status = Status::answered;
        std::optional<std::string> output;
        OptionalError error;
        // A backup's file in the folder.
        std::string filename;
    };
    using ReplyHandler = std::function<void(Reply)>;

    // `client` may be none: then nothing is sent. `resourcePath`: the
    // bundle's resources, which hold the receiver's tools.
    PairingStore(const SystemRoot& root, HelperToolClient* client, std::optional<std::string> resourcePath);

    const std::filesystem::path& folder() const { return m_folder; }
    std::string filePath(const std::string& filename) const;
    // Newest first.
    std::vector<FileItem> list() const;
    Expected<FileItem> item(const std::string& filename) const;
    // An entry of that name is in the folder, a dangling link included.
    bool holds(const std::string& filename) const;
    // Both receiver tools are there: without them no backup or restore starts.
    bool hasTools() const;

    // Finds the receiver in the background and has root write a new backup
    // of it into the folder.
    void backup(QObject* context, ReplyHandler done) const;
    // The same, writing the backup `filename` to the receiver.
    void restore(const std::string& filename, QObject* context, ReplyHandler done) const;
    // Removed means no entry of that name is left; `error` is the daemon's,
    // if its command brought one. No answer without a client.
    void remove(const std::string& filename, QObject* context,
        std::function<void(bool removed, OptionalError error)> done) const;

    // Background: the receiver line, none, or a failure when the listing is unreadable.
    static Expected<std::optional<std::string>> findDongleLine(const std::string& iotoolPath);

private:
    struct ReceiverCommand {
        std::string command;
        std::string filename;
    };
    using CommandForLine
        = std::function<ReceiverCommand(const std::string& zigbeeutil, const std::string& line)>;
    void runOnReceiver(CommandForLine command, QObject* context, ReplyHandler done) const;

    HelperToolClient* m_client;
    std::optional<std::string> m_resourcePath;
    std::filesystem::path m_folder;
};

} // namespace orvane
