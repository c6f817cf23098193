#include "app/zigbee/PairingData.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QLocale>
#include <QString>

#include "shared/ShellWords.h"

namespace orvane {

namespace {

using Clock = std::chrono::system_clock;

struct FormatToken {
    bool field = false;
    QString text;
};

// Splits a date or time format into fields (runs of one pattern letter) and
// the literal text between them, quotes kept.
std::vector<FormatToken> tokenize(const QString& format)
{
    std::vector<FormatToken> tokens;
    // Appends to the last token unless that is a field, so two literal tokens never stand side by
    // side: "h:mm" becomes h, ":" and mm.
    auto literal = [&tokens](QChar c) {
        if (tokens.empty() || tokens.back().field)
            tokens.push_back({ false, {} });
        tokens.back().text += c;
    };
    for (qsizetype i = 0; i < format.size();) {
        QChar c = format[i];
        if (c == u'\'') {
            // A quote without a partner makes the rest of the format literal. Letters inside
            // quotes must not become fields, or withoutFields could delete words of the locale's
            // text.
            qsizetype end = format.indexOf(u'\'', i + 1);
            end = end < 0 ? format.size() : end + 1;
            for (qsizetype k = i; k < end; ++k)
                literal(format[k]);
            i = end;
        } else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
            qsizetype end = i;
            while (end < format.size() && format[end] == c)
                ++end;
            tokens.push_back({ true, format.mid(i, end - i) });
            i = end;
        } else {
            literal(c);
            ++i;
        }
    }
    return tokens;
}

bool isSeparator(QChar c)
{
    return c.isSpace() || c == u',' || c == u'(' || c == u')';
}

// Drops the fields that `unwanted` names, with the separators that only
// served them; merges what is left around them.
QString withoutFields(const QString& format, bool (*unwanted)(const QString&))
{
    // Example: "dddd, MMMM d, yyyy" without dddd. The field is the first token, so the ", " after
    // it is trimmed to nothing, both tokens go, and "MMMM d, yyyy" remains.
    auto tokens = tokenize(format);
    for (std::size_t i = 0; i < tokens.size();) {
        if (!tokens[i].field || !unwanted(tokens[i].text)) {
            ++i;
            continue;
        }
        bool hasBefore = i > 0, hasAfter = i + 1 < tokens.size();
        QString before = hasBefore ? tokens[i - 1].text : QString();
        QString after = hasAfter ? tokens[i + 1].text : QString();
        std::size_t first = hasBefore ? i - 1 : i;
        std::size_t last = hasAfter ? i + 1 : i;
        QString merged;
        // At either end of the format the texts on both sides are joined and trimmed from the
        // outer edge only. In "HH:mm:ss (t)" the pieces " (" and ")" join to " ()", which trims
        // away completely.
        if (first == 0) {
            merged = before + after;
            while (!merged.isEmpty() && isSeparator(merged.front()))
                merged.remove(0, 1);
        } else if (last + 1 == tokens.size()) {
            merged = before + after;
            while (!merged.isEmpty() && isSeparator(merged.back()))
                merged.chop(1);
        } else {
            // In the middle one separator is enough, so the text before the field is dropped and
            // the text after it stays.
            merged = after;
        }
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(first),
            tokens.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        i = first;
        // With nothing left to insert, i already points at the token that followed the erased
        // ones; otherwise it must step over the merged literal.
        if (!merged.isEmpty()) {
            tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(first), { false, merged });
            ++i;
        }
    }
    QString result;
    for (const auto& token : tokens)
        result += token.text;
    return result;
}

// The medium date: the locale's long date without the weekday, months abbreviated.
QString mediumDateFormat(const QLocale& locale)
{
    // The weekday test compares whole fields, so the day numbers "d" and "dd" stay.
    QString format = withoutFields(locale.dateFormat(QLocale::LongFormat),
        [](const QString& field) { return field == u"dddd" || field == u"ddd"; });
    return format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
}

// The medium time: hours, minutes and seconds without the time zone.
QString mediumTimeFormat(const QLocale& locale)
{
    // A field token holds at least one letter, so front() has something to read; a run of t of any
    // length is dropped.
    return withoutFields(
        locale.timeFormat(QLocale::LongFormat), [](const QString& field) { return field.front() == u't'; });
}

Clock::time_point timeOf(const struct statx_timestamp& stamp)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

std::string fixedTwoDecimals(double value)
{
    char buffer[64];
    // to_chars ignores the C locale, so the decimal mark is a point everywhere. It writes no
    // terminator, which is why the string ends at result.ptr.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string mediumDateTimeText(Clock::time_point time, const QLocale& locale)
{
    auto milliseconds
        = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime);
    return locale.toString(local, mediumDateFormat(locale) + u' ' + mediumTimeFormat(locale)).toStdString();
}

Expected<FileItem> makeFileItem(const std::string& folder, const std::string& name)
{
    return makeFileItem(folder, name, QLocale());
}

Expected<FileItem> makeFileItem(const std::string& folder, const std::string& name, const QLocale& locale)
{
    // No separator is added: `folder` must end in a slash, or the path names something else.
    std::string path = folder + name;
    struct statx attributes { };
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_BTIME, &attributes) != 0)
        return Expected<FileItem>::failure(std::system_category().message(errno));
    FileItem item;
    item.filename = name;
    item.size = static_cast<std::int64_t>(attributes.stx_size);
    // Asking for the birth time does not guarantee it. The mask tells what was really filled in;
    // without this test a missing time would show as a date in 1970.
    if (attributes.stx_mask & STATX_BTIME) {
        item.dateTime = timeOf(attributes.stx_btime);
        item.dateTimeString = mediumDateTimeText(item.dateTime, locale);
    } else {
        item.dateTime = kReferenceInstant;
        item.dateTimeString = "--";
    }
    return item;
}

std::vector<FileItem> listPairingData(const std::string& folder)
{
    std::vector<FileItem> items;
    // The handle is closed on every way out; closedir is not called for a null one.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing)
        return items;
    while (const dirent* entry = ::readdir(listing.get())) {
        // The view points into the entry's buffer, which the next readdir may overwrite, so the
        // name is copied before it is kept.
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A file deleted between readdir and statx fails here and is skipped without ending the
        // listing.
        if (auto item = makeFileItem(folder, std::string(name)))
            items.push_back(std::move(*item));
    }
    sortNewestFirst(items);
    return items;
}

void sortNewestFirst(std::vector<FileItem>& items)
{
    // The comparison must stay strict, as the sort requires. Items without a birth time all carry
    // kReferenceInstant and so keep their relative order.
    std::stable_sort(items.begin(), items.end(),
        [](const FileItem& left, const FileItem& right) { return left.dateTime > right.dateTime; });
}

std::string sizeText(std::int64_t size)
{
    // The unit is chosen from the exact byte count, before rounding: 1536 gives "1.50 KB", while
    // 1048575 is still below mega and gives "1024.00 KB".
    constexpr std::int64_t kilo = 1024, mega = kilo * 1024, giga = mega * 1024;
    if (size < kilo)
        return std::to_string(size);
    if (size < mega)
        return fixedTwoDecimals(static_cast<double>(size) / kilo) + " KB";
    if (size < giga)
        return fixedTwoDecimals(static_cast<double>(size) / mega) + " MB";
    return fixedTwoDecimals(static_cast<double>(size) / giga) + " GB";
}

bool pairingConditionHolds(bool delegateIsAppDelegate, bool servicesStopped, bool isUpdatingDongle)
{
    return delegateIsAppDelegate && servicesStopped && !isUpdatingDongle;
}

PairingButtons pairingButtons(bool condition, bool hasSelectedRow)
{
    // The values follow the field order backup, restore, remove. A backup needs no selected row;
    // the other two act on one.
    return { condition, condition && hasSelectedRow, condition && hasSelectedRow };
}

std::optional<std::string> pairingReceiverLine(const std::vector<std::string>& lines)
{
    auto found = std::find_if(lines.begin(), lines.end(),
        [](const std::string& line) { return line.starts_with(kPairingReceiverPrefix); });
    if (found == lines.end())
        return std::nullopt;
    return *found;
}

std::string portSuffix(std::string_view receiverLine)
{
    // substr throws when it starts past the end, so the start is capped: a line shorter than the
    // prefix gives an empty suffix. The prefix itself is not checked here.
    return std::string(receiverLine.substr(std::min(receiverLine.size(), kPairingReceiverPrefix.size())));
}

std::string backupFileName(std::string_view portSuffix, Clock::time_point now)
{
    std::time_t seconds = Clock::to_time_t(now);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    // Gives for example "A1B2C3-20240131-142501.zbk". Names resolve to one second, so two backups
    // of one receiver within the same second share a name, and placeBackupItem then replaces the
    // row.
    std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(portSuffix) + "-" + std::string(stamp, length) + ".zbk";
}

std::string removeFileCommand(std::string_view filePath)
{
    return "sudo rm -f " + shellWord(filePath);
}

bool restoreSucceeded(const std::optional<std::string>& output)
{
    // No output at all is a failure, and so is any text, even a blank, ahead of the word.
    return output && output->starts_with("SUCCESS");
}

BackupPlacement placeBackupItem(std::vector<FileItem>& items, FileItem item)
{
    auto same = std::find_if(items.begin(), items.end(),
        [&item](const FileItem& existing) { return existing.filename == item.filename; });
    if (same != items.end()) {
        *same = std::move(item);
        // A replaced item keeps its row and the list is not sorted again. The flag tells the
        // caller whether the number of rows has changed.
        return { static_cast<std::size_t>(same - items.begin()), true };
    }
    items.insert(items.begin(), std::move(item));
    return { 0, false };
}

std::optional<std::size_t> rowToDelete(
    const std::vector<FileItem>& items, const std::string& filename, std::size_t keptRow)
{
    // Rows can shift between the choice and the delete. If row 2 was kept and a new backup went on
    // top, row 2 now holds another name and the search finds the file in row 3.
    if (keptRow < items.size() && items[keptRow].filename == filename)
        return keptRow;
    auto found = std::find_if(
        items.begin(), items.end(), [&filename](const FileItem& item) { return item.filename == filename; });
    if (found == items.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - items.begin());
}

} // namespace orvane
