#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

class QLocale;

namespace orvane {

// The suite's folder of pairing-data backups. A file's path is this folder's
// text followed directly by the file's name.
inline constexpr std::string_view kPairingDataFolder
    = "/Library/Application Support/Tamrix/spmgr/backup_zigbee/";

// Files without a creation time carry this instant, 2001-01-01 00:00:00 UTC.
inline constexpr std::chrono::system_clock::time_point kReferenceInstant { std::chrono::seconds(978307200) };

// One backup file of the pairing-data folder.
struct FileItem {
    std::string filename;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point dateTime = kReferenceInstant;
    std::string dateTimeString;

    bool operator==(const FileItem&) const = default;
};

// The file's attributes at `folder` + `name` (a link is not followed). Fails
// when they cannot be read. The creation time is the file's birth time, where
// the file system records one.
Expected<FileItem> makeFileItem(const std::string& folder, const std::string& name);
Expected<FileItem> makeFileItem(const std::string& folder, const std::string& name, const QLocale& locale);

// Medium date and medium time in `locale`, for example "Jan 31, 2024 2:25:01 PM".
std::string mediumDateTimeText(std::chrono::system_clock::time_point time, const QLocale& locale);

// Every entry directly inside `folder`, hidden ones and subfolders included,
// newest first; equal times keep the listing's order. A folder that cannot be
// listed gives no items, an entry whose attributes cannot be read is left out.
std::vector<FileItem> listPairingData(const std::string& folder);

// Newest first, stable.
void sortNewestFirst(std::vector<FileItem>& items);

// "512", "1.00 KB", "1024.00 KB", "1.00 MB", "1.00 GB": always a point.
std::string sizeText(std::int64_t size);
inline std::string sizeText(const FileItem& item)
{
    return sizeText(item.size);
}

// What the three buttons of the Zigbee tab may do now.
struct PairingButtons {
    bool backup = false;
    bool restore = false;
    bool remove = false;

    bool operator==(const PairingButtons&) const = default;
};

// Pairing operations are offered only to our own application core, while the
// suite's services are stopped and the receiver is not busy.
bool pairingConditionHolds(bool delegateIsAppDelegate, bool servicesStopped, bool isUpdatingDongle);
PairingButtons pairingButtons(bool condition, bool hasSelectedRow);

// The receiver that the pairing operations accept.
inline constexpr std::string_view kPairingReceiverPrefix = "6015,0403,usbserial-";

// The first line of the port listing that begins with the receiver prefix.
std::optional<std::string> pairingReceiverLine(const std::vector<std::string>& lines);

// The port name's text after "usbserial-": "A1B2C3" of "6015,0403,usbserial-A1B2C3".
std::string portSuffix(std::string_view receiverLine);

// suffix-yyyyMMdd-HHmmss.zbk in the local time zone.
std::string backupFileName(std::string_view portSuffix, std::chrono::system_clock::time_point now);

// Removes a file as superuser, forcibly; the path is one shell word.
std::string removeFileCommand(std::string_view filePath);

// A restore counts only when the utility's output starts with "SUCCESS".
bool restoreSucceeded(const std::optional<std::string>& output);

// Where a finished backup goes: over the first row of the same name, or on top.
struct BackupPlacement {
    std::size_t row = 0;
    bool replaced = false;
};
BackupPlacement placeBackupItem(std::vector<FileItem>& items, FileItem item);

// The row a confirmed delete removes: the kept row when it still holds the
// file, else the first row that does; none when the file is no longer listed.
std::optional<std::size_t> rowToDelete(
    const std::vector<FileItem>& items, const std::string& filename, std::size_t keptRow);

} // namespace orvane
