#include <gtest/gtest.h>

#include "app/core/SettingsRules.h"
#include "tests/fixtures/SandboxRoot.h"

namespace orvane {
namespace {

const AgentStatus R = AgentStatus::running;
const AgentStatus L = AgentStatus::loaded;
const AgentStatus N = AgentStatus::notLoaded;

TEST(SettingsRulesTest, AgentMarkedStopped)
{
    struct Case {
        const char* name;
        int index;
        bool stopped;
        bool switchedOff;
        AgentStatuses statuses;
        bool marked;
    };
    // Within indexes 0 to 11, whatever is not running is marked, including an index past the end
    // of the list. A stopped suite or a switched-off agent overrides that. Indexes 12 and -1 are
    // outside the range and stay unmarked even with an empty list. Index is the tag minus 1000.
    const Case cases[] = {
        { "running agent", 1, false, false, { R, R, R }, false },
        { "listed without a process", 1, false, false, { R, L, R }, true },
        { "not listed", 1, false, false, { R, N, R }, true },
        { "beyond a short list", 5, false, false, { R, R, R }, true },
        { "empty list", 0, false, false, {}, true },
        { "switched off", 1, false, true, { R, N }, false },
        { "suite stopped", 1, true, false, { R, N }, false },
        { "last agent", 11, false, false, AgentStatuses(12, R), false },
        { "tag 1012", 12, false, false, {}, false },
        { "tag 999", -1, false, false, {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(agentMarkedStopped(c.index, c.stopped, c.switchedOff, c.statuses), c.marked) << c.name;
}

TEST(SettingsRulesTest, CertificateControls)
{
    struct Case {
        bool stopped;
        bool selected;
        bool names;
        CertificateControls onSelection;
        CertificateControls onRefresh;
    };
    // The two results differ in one row only: running, with a real row selected. There the tab
    // selection enables delete and a refresh disables it.
    const Case cases[] = {
        { true, true, true, { true, true, true, true }, { true, true, true, true } },
        { true, false, true, { true, true, true, false }, { true, true, true, false } },
        // The placeholder row selected: nothing to delete.
        { true, true, false, { true, true, true, false }, { true, true, true, false } },
        // Running: the tab's selection leaves delete to the selection alone.
        { false, true, true, { false, false, false, true }, { false, false, false, false } },
        { false, false, true, { false, false, false, false }, { false, false, false, false } },
    };
    for (const auto& c : cases) {
        // The flags print as digits, so the placeholder row shows up as 110.
        SCOPED_TRACE(::testing::Message() << c.stopped << c.selected << c.names);
        EXPECT_EQ(certificateControlsOnTabSelection(c.stopped, c.selected, c.names), c.onSelection);
        EXPECT_EQ(certificateControlsOnRefresh(c.stopped, c.selected, c.names), c.onRefresh);
        // The separate delete rule has to agree with the refresh, not with the tab selection.
        EXPECT_EQ(certificateDeleteEnabled(c.stopped, c.selected, c.names), c.onRefresh.remove);
    }
}

TEST(SettingsRulesTest, FolderEntriesAreSortedByCodePointWithoutAFilter)
{
    testing::SandboxRoot sandbox;
    const auto folder = sandbox.root() / "certs";
    for (const char* name : { "b.cer", "a.cer", "B.cer", ".hidden", "Ä.cer", "notes.txt" })
        testing::writeFile(folder / name, "x");
    std::filesystem::create_directories(folder / "sub folder");
    // Capital B (0x42) sorts before a (0x61), and Ä (U+00C4) comes after all ASCII names. Hidden
    // files, other file types and subfolders are listed too.
    EXPECT_EQ(sortedFolderEntries(folder),
        (std::vector<std::string> {
            ".hidden", "B.cer", "a.cer", "b.cer", "notes.txt", "sub folder", "Ä.cer" }));
    EXPECT_TRUE(sortedFolderEntries(sandbox.root() / "missing").empty());
}

TEST(SettingsRulesTest, CommandsQuoteEveryPathAsOneWord)
{
    EXPECT_EQ(
        certificateRemoveCommand("/Library/a b/x'y.cer"), R"(sudo /bin/rm -f '/Library/a b/x'\''y.cer')");
}

} // namespace
} // namespace orvane
