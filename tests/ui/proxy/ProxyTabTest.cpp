#include "tests/fixtures/KeyboardFocus.h"
#include "tests/fixtures/SettingsWindowFixture.h"
#include "tests/ui/proxy/ProxyPanelFixture.h"

namespace orvane::testing {
namespace {

class ProxyTabTest : public SettingsWindowFixture {
protected:
    // Dereferences the cast unchecked, so the page must exist and be a ProxySettingsView; the
    // first test asserts this before it uses the panel.
    ProxySettingsView& panel() { return *qobject_cast<ProxySettingsView*>(settings().tabPage("Proxy")); }
    fs::path configFile() const { return sandbox.path(kProxyConfigPath); }
    bool anyControlEnabled()
    {
        // Covers the two switches and six text fields. The save button is left out because it
        // follows pending edits and is checked on its own.
        for (QWidget* control : std::initializer_list<QWidget*> { panel().httpsEnable(), panel().httpEnable(),
                 panel().httpsProxyURL(), panel().httpsUsername(), panel().httpsPassword(),
                 panel().httpProxyURL(), panel().httpUsername(), panel().httpPassword() })
            if (control->isEnabled())
                return true;
        return false;
    }
};

TEST_F(ProxyTabTest, SelectionAndEveryStartOrStopOnTheTabReloadTheFile)
{
    const Cipher cipher(kTestKey);
    writeFile(configFile(),
        *encodeProxyConfig({ { true, "http://proxy.example", "anna", encryptPassword(cipher, "pw"), false, "",
            "", "", "" } }));
    ASSERT_NO_FATAL_FAILURE(launch());
    openSettings();
    ASSERT_NE(qobject_cast<ProxySettingsView*>(settings().tabPage("Proxy")), nullptr);
    // Nothing is loaded before the tab is selected.
    EXPECT_EQ(panel().httpProxyURL()->text(), "");

    selectTab("Proxy");
    EXPECT_EQ(panel().httpProxyURL()->text(), "http://proxy.example");
    EXPECT_EQ(panel().httpPassword()->text(), "pw");
    EXPECT_TRUE(panel().httpProxyURL()->isEnabled());

    // Edits are discarded by a start and by a stop while the tab is shown.
    panel().httpProxyURL()->setText("edited");
    panel().controlTextDidChange();
    ASSERT_NO_FATAL_FAILURE(startServices());
    EXPECT_EQ(panel().httpProxyURL()->text(), "http://proxy.example");
    EXPECT_FALSE(panel().saveButton()->isEnabled());
    EXPECT_FALSE(anyControlEnabled());

    ASSERT_NO_FATAL_FAILURE(stopServices());
    panel().httpUsername()->setText("edited");
    panel().controlTextDidChange();
    ASSERT_NO_FATAL_FAILURE(startServices());
    ASSERT_NO_FATAL_FAILURE(stopServices());
    EXPECT_EQ(panel().httpUsername()->text(), "anna");
    EXPECT_FALSE(panel().saveButton()->isEnabled());
    EXPECT_TRUE(panel().httpProxyURL()->isEnabled());

    // With another tab shown the panel is left alone.
    panel().httpUsername()->setText("kept");
    selectTab("Connection");
    ASSERT_NO_FATAL_FAILURE(startServices());
    EXPECT_EQ(panel().httpUsername()->text(), "kept");
    // Selected again while the services run: the file, nothing editable, and
    // no sample address that would read as a stored one.
    selectTab("Proxy");
    EXPECT_EQ(panel().httpUsername()->text(), "anna");
    EXPECT_FALSE(anyControlEnabled());
    EXPECT_EQ(panel().httpsProxyURL()->text(), "");
    EXPECT_EQ(panel().httpsProxyURL()->placeholderText(), "");
    EXPECT_EQ(panel().httpProxyURL()->placeholderText(), "");
    ASSERT_NO_FATAL_FAILURE(stopServices());
    EXPECT_EQ(panel().httpsProxyURL()->placeholderText(), "https://proxy.example.com:8080");
}

// Save disables itself once it has saved: the keyboard goes to the panel's
// first control, where the save is told.
TEST_F(ProxyTabTest, SaveFromTheKeyboardLeavesTheFocusOnThePanelAndTellsIt)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto& window = openSettings();
    selectTab("Proxy");
    ASSERT_NO_FATAL_FAILURE(activate(window));
    panel().httpProxyURL()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(panel().httpProxyURL(), "http://typed.example");
    ASSERT_TRUE(panel().saveButton()->isEnabled());
    panel().saveButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(panel().saveButton(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !panel().saveButton()->isEnabled(); }));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(window.focusWidget(), panel().httpEnable());
    EXPECT_EQ(toldOn(panel().httpEnable()), QStringLiteral("The proxy settings were saved."));
}

TEST_F(ProxyTabTest, SaveErrorsAreSheetsOfTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    openSettings();
    selectTab("Proxy");
    // Without its parent folder the file cannot be written, which forces the save error.
    fs::remove_all(configFile().parent_path());
    panel().httpProxyURL()->setText("http://new.example");
    panel().controlTextDidChange();
    panel().saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->sheets.back().window, &settings());
    // The edit is still unsaved, so saving again must stay possible.
    EXPECT_TRUE(panel().saveButton()->isEnabled());
}

} // namespace
} // namespace orvane::testing
