#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "helper/HelperTool.h"
#include "platform/authorization/Authorization.h"
#include "platform/launchd/JobStore.h"
#include "shared/FileDescriptor.h"
#include "shared/ShellWords.h"
#include "shared/SystemRoot.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/fixtures/TornWrite.h"
#ifdef ORVANE_HAVE_DEFAULTS
#include "platform/defaults/UserDefaults.h"
#endif
#ifdef ORVANE_HAVE_UPDATE
#include "platform/update/Journal.h"
#endif

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::contentsAfterKills;
using testing::TempFolder;
using testing::writeFile;
using testing::writeOnFullDisk;

// One file users rely on and its own writer: round n writes the content of
// round n % 2, and gives the writer's error text (empty on success).
struct WrittenFile {
    std::string name;
    fs::path file;
    // What the file holds before its writer first runs, if anything.
    std::optional<std::string> initial;
    std::function<std::string(unsigned round)> write;
    // The error a full disk must give, in part.
    std::string fullDiskError;
};

class CrashSafeFilesTest : public ::testing::Test {
protected:
    std::vector<WrittenFile> files()
    {
        std::vector<WrittenFile> all;
        const SystemRoot root(m_folder.path());

        // The suite's configuration, as the daemon's switch of client certificates rewrites it.
        all.push_back({ "config.json", root.resolve(paths::suiteConfig),
            R"({"Client":{"UseClientCertificates":false,"Server":"hub"},"Other":[1,2]})",
            [root](unsigned round) {
                std::string logged;
                HelperTool tool(
                    { root, ::geteuid(), "1440", {}, [&](std::string_view text) { logged += text; } });
                tool.setUseClientCertificates(round % 2 == 1, std::nullopt, [](OptionalError) {});
                return logged;
            },
            "Cannot write config.json: cannot write" });

        // proxy.conf: its new content staged by the user in a folder of its own under the system's
        // temporary folder, and put in place by the bundle's script that root runs.
        const fs::path proxy = root.resolve("/Library/Application Support/Tamrix/conf/proxy.conf");
        if (fs::exists(ORVANE_BIN_DIR "/Resources/takeFile.sh"))
            all.push_back({ "proxy.conf", proxy, proxyText(false),
                [root, proxy](unsigned round) -> std::string {
                    const fs::path staging = root.resolve("/tmp") / ("staged-" + std::to_string(::getpid()));
                    fs::create_directories(staging);
                    FileDescriptor fd(::open((staging / "proxy.conf").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                    const std::string text = proxyText(round % 2 == 1);
                    if (fd.get() < 0 || !writeAll(fd.get(), text) || ::close(fd.release()) != 0) {
                        const std::string why = std::strerror(errno);
                        fs::remove_all(staging);
                        return "cannot write the temporary file: " + why;
                    }
                    const std::string command = shellWord(ORVANE_BIN_DIR "/Resources/takeFile.sh") + " place "
                        + shellWord(staging.string()) + " proxy.conf " + std::to_string(text.size()) + " "
                        + shellWord(proxy.string()) + " >/dev/null 2>&1";
                    const int status = std::system(("/bin/sh -c " + shellWord(command)).c_str());
                    std::error_code ignored;
                    fs::remove_all(staging, ignored);
                    return status == 0 ? "" : "takeFile.sh failed";
                },
                // The staging folder lies on another file system than the full one.
                "takeFile.sh failed" });

        // The policy database, as the installer's registration of a right rewrites it.
        all.push_back({ "policy database", root.resolve(paths::policyDatabase),
            R"({"rights": {"com.example.other": {"rule": "allow"}}})",
            [root](unsigned round) -> std::string {
                const authorization::AuthorizationServices services(root);
                authorization::AuthorizationRef token = nullptr;
                if (services.create(&token) != authorization::errAuthorizationSuccess)
                    return "no token";
                const auto status = services.rightSet(
                    token, "com.example.right", round % 2 == 1 ? "allow" : "deny", "A right", "Common");
                (void)services.free(token, authorization::kAuthorizationFlagDefaults);
                return status == authorization::errAuthorizationSuccess ? ""
                                                                        : "status " + std::to_string(status);
            },
            "status " + std::to_string(authorization::errAuthorizationInternal) });

        // A job record of launchctl.
        const launchd::JobStore store(root);
        all.push_back({ "job record", store.folder() / "com.example.job.json", std::nullopt,
            [root](unsigned round) -> std::string {
                const launchd::JobStore jobs(root);
                auto lock = jobs.lock();
                if (!lock)
                    return lock.error();
                launchd::JobRecord record;
                record.label = "com.example.job";
                record.lastExitStatus = static_cast<int>(round % 2);
                record.run = "run";
                record.services = { "com.example.job" };
                auto saved = jobs.save(record);
                return saved ? "" : saved.error();
            },
            "cannot write" });

#ifdef ORVANE_HAVE_UPDATE
        // The self-update's journal, as an installation writes it before each step.
        const fs::path updates = m_folder.path() / "home/.cache/orvane-tamrix/updates";
        fs::create_directories(updates);
        all.push_back({ "update journal", update::journalFile(updates), std::nullopt,
            [updates](unsigned round) -> std::string {
                // The same content in every writer: no pid of its own.
                update::Journal journal;
                journal.build = 1441 + round % 2;
                journal.installer = 4242;
                journal.installerStart = 1;
                journal.stage
                    = round % 2 == 1 ? update::InstallStage::swapping : update::InstallStage::unpacking;
                auto written = update::writeJournal(updates, journal);
                return written ? "" : written.error();
            },
            "cannot write the installation's journal" });
#endif
#ifdef ORVANE_HAVE_DEFAULTS
        // The application's preferences.
        const fs::path preferences = m_folder.path() / "home/.config/orvane-tamrix/preferences.json";
        all.push_back({ "preferences", preferences, std::nullopt,
            [preferences](unsigned round) -> std::string {
                defaults::UserDefaults defaults(preferences);
                auto set = defaults.setBool("notRunningWarning", round % 2 == 1);
                return set ? "" : set.error();
            },
            "cannot write" });
#endif
        for (const auto& file : all)
            prepare(file);
        return all;
    }

    // The folder, and the content before the writer runs.
    static void prepare(const WrittenFile& file)
    {
        fs::create_directories(file.file.parent_path());
        if (file.initial)
            writeFile(file.file, *file.initial);
    }

    static std::string proxyText(bool enabled)
    {
        return nlohmann::json {
            { "Properties",
                { { "HTTPProxyEnable", enabled }, { "HTTPProxyURL", "http://proxy.example:3128" },
                    { "HTTPProxyUsername", "anna" }, { "HTTPProxyPassword", "" },
                    { "HTTPSProxyEnable", false }, { "HTTPSProxyURL", "" }, { "HTTPSProxyUsername", "" },
                    { "HTTPSProxyPassword", "" }, { "NoProxy", "" } } }
        }.dump(4)
            + "\n";
    }

    TempFolder m_folder { "crash safe" };
};

TEST_F(CrashSafeFilesTest, AKilledWriterLeavesTheOldOrTheNewContent)
{
    for (const auto& file : files()) {
        SCOPED_TRACE(file.name);
        // The two contents the writer makes, in turn.
        std::set<std::string> whole;
        for (unsigned round : { 0u, 1u }) {
            ASSERT_EQ(file.write(round), "");
            whole.insert(*testing::torn::contentOf(file.file));
        }
        ASSERT_EQ(whole.size(), 2u);
        const auto found = contentsAfterKills(file.write, file.file, 150, 3ms);
        int kills = 0;
        for (const auto& [content, times] : found) {
            EXPECT_TRUE(whole.count(content)) << times << " kills left:\n" << content;
            kills += times;
        }
        EXPECT_EQ(kills, 150);
    }
}

TEST_F(CrashSafeFilesTest, AFullDiskLeavesTheOldContentAndSaysSo)
{
    for (const auto& file : files()) {
        SCOPED_TRACE(file.name);
        const auto outcome = writeOnFullDisk(
            file.file.parent_path(),
            [&] {
                // The old content, written by the writer itself on the new file system.
                prepare(file);
                if (!file.write(0).empty())
                    ::_exit(1);
            },
            [&] { return file.write(1); }, file.file);
        if (!outcome.notMade.empty())
            GTEST_SKIP() << "no full disk here: " << outcome.notMade;
        ASSERT_EQ(outcome.failed, "");
        EXPECT_NE(outcome.error.find(file.fullDiskError), std::string::npos) << outcome.error;
        // The same writer makes the same old content here, where the disk has room.
        ASSERT_EQ(file.write(0), "");
        EXPECT_EQ(outcome.content, testing::torn::contentOf(file.file));
    }
}

} // namespace
} // namespace orvane
