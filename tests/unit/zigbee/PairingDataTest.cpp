#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <locale>
#include <set>

#include <QLocale>

#include "app/zigbee/PairingData.h"
#include "shared/ShellWords.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane {

void PrintTo(const FileItem& item, std::ostream* out)
{
    *out << item.filename << " (" << item.size << ")";
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2024-01-31 14:25:01 UTC; the tests run in UTC.
const Clock::time_point kJan31 { std::chrono::seconds(1706711101) };

class PairingDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    void write(const std::string& name, std::size_t size)
    {
        std::ofstream(m_folder + name, std::ios::binary) << std::string(size, 'z');
    }

    testing::TempFolder m_temp { "orvane pairing '" };
    // With its closing slash, as the pairing folder is named.
    std::string m_folder = m_temp.string() + "/";
};

FileItem itemAt(std::string name, Clock::time_point time)
{
    return { std::move(name), 1, time, "" };
}

std::vector<std::string> namesOf(const std::vector<FileItem>& items)
{
    std::vector<std::string> names;
    for (const auto& item : items)
        names.push_back(item.filename);
    return names;
}

// The words /bin/sh makes of a command line, with sudo standing in as a
// function that prints what it was given.
std::vector<std::string> wordsOf(const std::string& command)
{
    std::string script = "sudo() { printf '%s\\0' sudo \"$@\"; }; " + command;
    std::string output;
    if (FILE* pipe = ::popen(("/bin/sh -c " + shellWord(script)).c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    std::vector<std::string> words;
    for (std::size_t start = 0, end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(output.substr(start, end - start));
    return words;
}

TEST_F(PairingDataTest, SizeTextUsesBinaryUnitsWithTwoDecimals)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        { 0, "0" },
        { 512, "512" },
        { 1023, "1023" },
        { 1024, "1.00 KB" },
        { 1535, "1.50 KB" },
        { 1048575, "1024.00 KB" },
        { 1048576, "1.00 MB" },
        { 1073741823, "1024.00 MB" },
        { 1073741824, "1.00 GB" },
        { 5LL * 1073741824 + 536870912, "5.50 GB" },
    };
    for (auto [size, text] : cases)
        EXPECT_EQ(sizeText(size), text) << size;
}

TEST_F(PairingDataTest, SizeTextKeepsThePointUnderACommaLocale)
{
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    auto previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    std::string cLocale = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8" })
        if (std::setlocale(LC_NUMERIC, name))
            break;
    std::string text = sizeText(1536);
    std::setlocale(LC_NUMERIC, cLocale.c_str());
    std::locale::global(previous);
    EXPECT_EQ(text, "1.50 KB");
}

TEST_F(PairingDataTest, MediumDateTimeFollowsTheLocaleWithoutWeekdayOrZone)
{
    const std::pair<QLocale::Language, const char*> cases[] = {
        { QLocale::English, "Jan 31, 2024 2:25:01 PM" },
        { QLocale::German, "31. Jan. 2024 14:25:01" },
        { QLocale::Spanish, "31 de ene de 2024 14:25:01" },
        { QLocale::Chinese, "2024年1月31日 14:25:01" },
        { QLocale::Japanese, "2024年1月31日 14時25分01秒" },
    };
    for (auto [language, text] : cases)
        EXPECT_EQ(mediumDateTimeText(kJan31, QLocale(language)), text)
            << QLocale::languageToString(language).toStdString();
}

TEST_F(PairingDataTest, MakeFileItemReadsNameSizeAndBirthTime)
{
    write("A1B2C3-20240131-142501.zbk", 2048);
    auto before = Clock::now() - std::chrono::seconds(5);
    auto item = makeFileItem(m_folder, "A1B2C3-20240131-142501.zbk", QLocale(QLocale::English));
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->filename, "A1B2C3-20240131-142501.zbk");
    EXPECT_EQ(item->size, 2048);
    if (item->dateTimeString == "--") {
        EXPECT_EQ(item->dateTime, kReferenceInstant);
    } else {
        EXPECT_GT(item->dateTime, before);
        EXPECT_EQ(item->dateTimeString, mediumDateTimeText(item->dateTime, QLocale(QLocale::English)));
    }

    EXPECT_FALSE(makeFileItem(m_folder, "missing.zbk"));

    // The process file system records no creation times.
    auto undated = makeFileItem("/proc/self/", "status", QLocale(QLocale::English));
    ASSERT_TRUE(undated) << undated.error();
    EXPECT_EQ(undated->dateTimeString, "--");
    EXPECT_EQ(undated->dateTime, kReferenceInstant);
}

TEST_F(PairingDataTest, ListingTakesEveryEntryAndMissingFolderIsEmpty)
{
    write("a.zbk", 10);
    write(".hidden", 0);
    write("no extension", 3);
    fs::create_directory(m_folder + "sub folder");
    write("sub folder/inner.zbk", 4);

    auto names = namesOf(listPairingData(m_folder));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
        (std::set<std::string> { "a.zbk", ".hidden", "no extension", "sub folder" }));
    EXPECT_EQ(names.size(), 4u);

    EXPECT_TRUE(listPairingData(m_folder + "missing/").empty());
}

TEST_F(PairingDataTest, SortIsNewestFirstAndStable)
{
    std::vector<FileItem> items { itemAt("undated 1", kReferenceInstant), itemAt("old", kJan31),
        itemAt("same 1", kJan31 + std::chrono::hours(1)), itemAt("undated 2", kReferenceInstant),
        itemAt("same 2", kJan31 + std::chrono::hours(1)), itemAt("new", kJan31 + std::chrono::hours(2)) };
    sortNewestFirst(items);
    EXPECT_EQ(namesOf(items),
        (std::vector<std::string> { "new", "same 1", "same 2", "old", "undated 1", "undated 2" }));
}

TEST_F(PairingDataTest, ButtonRule)
{
    struct Case {
        bool appDelegate, stopped, busy, selected;
        PairingButtons buttons;
    };
    const Case cases[] = {
        { true, true, false, false, { true, false, false } },
        { true, true, false, true, { true, true, true } },
        { true, false, false, true, { false, false, false } },
        { true, true, true, true, { false, false, false } },
        { false, true, false, true, { false, false, false } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            pairingButtons(pairingConditionHolds(c.appDelegate, c.stopped, c.busy), c.selected), c.buttons)
            << c.appDelegate << c.stopped << c.busy << c.selected;
}

TEST_F(PairingDataTest, ReceiverLineIsTheFirstWithTheExactPrefix)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(pairingReceiverLine(
                  { "8840,248a,usbmodem1", "6015,0403,usbserial-A1B2C3", "6015,0403,usbserial-B2" }),
        "6015,0403,usbserial-A1B2C3");
    for (const Lines& lines :
        { Lines {}, Lines { "" }, Lines { "6015,0403,usbmodem1" }, Lines { " 6015,0403,usbserial-A1" },
            Lines { "6015,0403,USBSERIAL-A1" }, Lines { "6015,0403,usbserial" } })
        EXPECT_EQ(pairingReceiverLine(lines), std::nullopt) << (lines.empty() ? "none" : lines.front());

    EXPECT_EQ(portSuffix("6015,0403,usbserial-A1B2C3"), "A1B2C3");
    EXPECT_EQ(portSuffix("6015,0403,usbserial-"), "");
}

TEST_F(PairingDataTest, BackupFileNameUsesLocalTime)
{
    EXPECT_EQ(backupFileName("A1B2C3", kJan31), "A1B2C3-20240131-142501.zbk");
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    std::string tokyo = backupFileName("A1B2C3", kJan31);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(tokyo, "A1B2C3-20240131-232501.zbk");
}

TEST_F(PairingDataTest, RemoveCommandKeepsThePathOneWord)
{
    for (std::string file : { "/Library/Application Support/Tamrix/spmgr/backup_zigbee/it's `a`;b.zbk",
             "/x/$(touch y) \"q\".zbk", "/x/-rf *" })
        EXPECT_EQ(wordsOf(removeFileCommand(file)), (std::vector<std::string> { "sudo", "rm", "-f", file }));
}

TEST_F(PairingDataTest, RestoreSucceedsOnlyOnSuccessAtTheFirstCharacter)
{
    const std::pair<std::optional<std::string>, bool> cases[] = {
        { "SUCCESS", true },
        { "SUCCESS: restored 12 devices\n", true },
        { "restore: SUCCESS", false },
        { " SUCCESS", false },
        { "success", false },
        { "Success", false },
        { "", false },
        { std::nullopt, false },
    };
    for (const auto& [output, succeeded] : cases)
        EXPECT_EQ(restoreSucceeded(output), succeeded) << output.value_or("<none>");
}

TEST_F(PairingDataTest, BackupReplacesTheSameNameOrGoesOnTop)
{
    std::vector<FileItem> items { itemAt("b", kJan31), itemAt("a", kJan31), itemAt("a", kJan31) };
    FileItem again = itemAt("a", kJan31 + std::chrono::hours(1));
    auto placed = placeBackupItem(items, again);
    EXPECT_EQ(placed.row, 1u);
    EXPECT_TRUE(placed.replaced);
    EXPECT_EQ(items[1], again);
    EXPECT_EQ(items.size(), 3u);

    placed = placeBackupItem(items, itemAt("c", kJan31));
    EXPECT_EQ(placed.row, 0u);
    EXPECT_FALSE(placed.replaced);
    EXPECT_EQ(namesOf(items), (std::vector<std::string> { "c", "b", "a", "a" }));
}

TEST_F(PairingDataTest, DeleteFindsItsRowByName)
{
    std::vector<FileItem> items { itemAt("new", kJan31), itemAt("x", kJan31), itemAt("y", kJan31) };
    EXPECT_EQ(rowToDelete(items, "x", 1), 1u);
    EXPECT_EQ(rowToDelete(items, "x", 0), 1u) << "a backup moved the row down";
    EXPECT_EQ(rowToDelete(items, "y", 7), 2u) << "the kept row lies past the end";
    EXPECT_EQ(rowToDelete(items, "gone", 1), std::nullopt);
    EXPECT_EQ(rowToDelete({}, "x", 0), std::nullopt);
}

} // namespace
} // namespace orvane
