#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>

#include "app/zigbee/DongleDetection.h"
#include "app/zigbee/FirmwareRules.h"
#include "shared/ErrorValue.h"
#include "shared/TransferBounds.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace orvane::zigbee {

// A firmware file larger than this is refused unless the user defaults say
// otherwise: receivers' images are a few hundred KiB.
inline constexpr std::uint64_t kDefaultFirmwareSizeLimit = 64ull << 20;
// The user defaults key of that bound, in bytes.
inline constexpr std::string_view kFirmwareSizeLimitKey = "FirmwareSizeLimit";

// How long the firmware's steps may take.
struct FirmwareTimes {
    // A download that has been silent this long ends.
    std::chrono::milliseconds silence = std::chrono::seconds(60);
    // Its deadline and lowest rate, the updater's.
    TransferBounds transfer;
    // Root's bound on the flash: flashing takes minutes.
    std::chrono::milliseconds flash = std::chrono::minutes(15);

    // The same times on a clock `factor` times faster, for tests.
    FirmwareTimes faster(int factor) const;
};

// A downloaded firmware file in a folder of its own (mode 0700) in the
// temporary folder; the folder goes with the last owner.
class FirmwareFile {
public:
    FirmwareFile(std::filesystem::path folder, std::filesystem::path path);
    ~FirmwareFile();
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_path;
};

enum class FirmwareDownloadStatus { downloaded, downloadFailed, saveFailed };

struct FirmwareDownloadResult {
    FirmwareDownloadStatus status = FirmwareDownloadStatus::downloadFailed;
    // Set when downloaded.
    std::shared_ptr<FirmwareFile> file;
};

// What a tool's answer to the update command means.
struct FirmwareUpdateOutcome {
    bool completed = false;
    // Otherwise the text to show: the tool's error line (English for the one
    // the application words itself), else the reply error's description;
    // none: "Firmware update failed.".
    std::optional<std::string> message;
};
FirmwareUpdateOutcome firmwareUpdateOutcome(
    const std::optional<std::string>& output, const OptionalError& error);

// The firmware file's URL: the list's folder with the list's file name.
std::string firmwareFileURL(const std::string& listURL, const std::string& filename);

// Removes the user's own download folders that an application which was
// killed left in `parent`; run before any download of this start.
void removeLeftoverFirmwareFolders(const std::filesystem::path& parent);

// The receiver's firmware workflows without widgets: the latest-firmware
// lists, and the download of a list's file into a private folder, written as
// it arrives (so memory does not grow with the image), bounded in size and
// hashed on the way. Main thread only; callbacks run there.
class FirmwareUpdate : public QObject {
    Q_OBJECT
public:
    struct Settings {
        std::uint64_t sizeLimit = kDefaultFirmwareSizeLimit;
        // Where the private folders are made; empty: the user's temporary folder.
        std::filesystem::path temporaryFolder;
        FirmwareTimes times;
    };

    explicit FirmwareUpdate(QObject* parent = nullptr);

    // A list, fetched past every cache: the pair, or none for anything that is no list.
    void fetchList(const std::string& url, std::function<void(std::optional<VersionFilenamePairs>)> done);

    // The file `list` names, beside the list at `listURL`. Complete only with
    // a 2xx answer without a transport error, within the size bound and the
    // times, of the announced length and matching the list's checksum. An
    // answer without a length is complete only by that checksum: a connection
    // cut short ends such a body as a whole one would. Anything else is no file.
    void download(const std::string& listURL, const VersionFilenamePairs& list, const Settings& settings,
        std::function<void(FirmwareDownloadResult)> done);

private:
    QNetworkAccessManager* network();

    QNetworkAccessManager* m_network = nullptr;
};

} // namespace orvane::zigbee
