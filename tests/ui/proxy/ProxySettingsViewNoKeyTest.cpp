#include "app/core/ProxyCipher.h"
#include "tests/ui/proxy/ProxyPanelFixture.h"

namespace orvane::testing {
namespace {

// Without a proxy password key in the deployment settings.
TEST_F(ProxyPanelTest, WithoutAKeyNothingIsSavedAndPasswordsShowEmpty)
{
    ASSERT_FALSE(proxyCipher());
    ASSERT_NO_FATAL_FAILURE(startCore());
    const Cipher cipher(kTestKey);
    writeConfig({ true, "http://proxy.example:3128", "anna", encryptPassword(cipher, "secret"), false, "", "",
        "", "" });
    const std::string before = readFile(configFile());

    panel->loadProxyConfig(true);
    EXPECT_EQ(panel->httpProxyURL()->text(), "http://proxy.example:3128");
    EXPECT_EQ(panel->httpPassword()->text(), "");

    panel->controlTextDidChange();
    logs.clear();
    panel->saveButton()->click();
    ASSERT_EQ(sheets().size(), 1u);
    EXPECT_EQ(sheets().front(),
        "The proxy settings were not saved: this installation has no valid key for proxy passwords (the "
        "deployment settings have no ProxyPasswordKey).");
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_EQ(readFile(configFile()), before);
    // The daemon was never asked.
    EXPECT_FALSE(logs.has("Status helper"));
}

} // namespace
} // namespace orvane::testing

int main(int argc, char** argv)
{
    return orvane::testing::runPanelTests(argc, argv, false);
}
