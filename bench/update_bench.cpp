// The self-update's two heavy steps beside the plain tools on the same input:
// unpacking a 10,000-file archive with every entry checked beside `tar -x`,
// and the updater's download of an archive beside curl's, from one HTTPS
// server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QTimer>

#include "bench/RatioReporter.h"
#include "platform/update/Installation.h"
#include "platform/update/Unpacking.h"
#include "platform/update/Updater.h"
#include "tests/fixtures/HttpsServer.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"
#include "tests/fixtures/UpdateArchive.h"

extern char** environ;

namespace {

using namespace orvane;
namespace fs = std::filesystem;
namespace fixtures = orvane::testing;

constexpr int kFiles = 10000;
constexpr std::size_t kDownloadSize = 32 << 20;

fixtures::TempFolder* work = nullptr;
fixtures::HttpsServer* server = nullptr;
fixtures::SigningKey* key = nullptr;

fs::path archivePath()
{
    return *work / "served" / "orvane-tamrix-1441.tar.gz";
}

// A bundle's shape: the program and build file, then files of a few KiB in a hundred folders.
void makeArchive()
{
    using Entry = fixtures::ArchiveEntry;
    std::vector<Entry> entries = { { "./", Entry::folder, "", 0755 },
        { "./orvane-tamrix", Entry::file, std::string(1 << 20, 'p'), 0755 },
        { "./build-number", Entry::file, "1441" } };
    for (int folder = 0; folder < 100; ++folder)
        entries.push_back({ "./Resources/" + std::to_string(folder), Entry::folder, "", 0755 });
    for (int index = 0; index < kFiles; ++index)
        entries.push_back({ "./Resources/" + std::to_string(index % 100) + "/file-" + std::to_string(index),
            Entry::file, std::string(1024 + index % 4096, static_cast<char>('a' + index % 26)) });
    fixtures::writeArchive(archivePath(), entries);
}

bool run(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void updateUnpack(benchmark::State& state)
{
    const fs::path tree = *work / "Orvane Tamrix";
    fs::create_directories(tree);
    for (auto _ : state) {
        auto staging = update::unpackBeside(tree, archivePath(), 1441, "orvane-tamrix");
        state.PauseTiming();
        if (!staging) {
            state.SkipWithError(staging.error().c_str());
            break;
        }
        update::removeTree(*staging);
        state.ResumeTiming();
    }
}

void tarExtract(benchmark::State& state)
{
    const fs::path target = *work / "tar";
    for (auto _ : state) {
        fs::create_directories(target);
        if (!run({ "tar", "-x", "-z", "-f", archivePath().string(), "-C", target.string() })) {
            state.SkipWithError("tar failed");
            break;
        }
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
}

// Answers the offer with "Install" and notes when the suite is asked to stop, which is when the
// download has arrived and its digest held; the stop never comes, so nothing is installed.
class Measuring : public update::UpdateAlertPresenter, public update::UpdaterDelegate {
public:
    void present(QObject*, const update::UpdateAlert& alert, std::function<void(bool)> done) override
    {
        if (alert.kind == update::UpdateAlert::Kind::failed) {
            failure = alert.detail;
            finished = true;
        }
        if (alert.kind == update::UpdateAlert::Kind::updateAvailable)
            QTimer::singleShot(0, &m_context, [done] { done(true); });
    }
    void updaterWillInstallUpdate(update::Updater&, std::function<void(bool)>) override { finished = true; }
    bool updaterDidNotInstallUpdate(update::Updater&) override { return false; }

    bool finished = false;
    std::string failure;

private:
    QObject m_context;
};

void updaterDownload(benchmark::State& state)
{
    for (auto _ : state) {
        update::Updater::Configuration settings;
        settings.feedUrl = QUrl(QString::fromStdString(server->baseUrl() + "/feed.json"));
        settings.publicKey.assign(key->publicKey().begin(), key->publicKey().end());
        settings.currentBuild = 1440;
        settings.installTree = *work / "Orvane Tamrix";
        settings.executable = "orvane-tamrix";
        settings.privateFolder = *work / "cache";
        settings.trustedCertificates
            = QSslCertificate::fromPath(QString::fromStdString(server->caFile().string()));
        auto measuring = std::make_shared<Measuring>();
        update::Updater updater(settings, measuring);
        updater.setDelegate(measuring.get());
        updater.checkForUpdates(nullptr);
        while (!measuring->finished)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!measuring->failure.empty()) {
            state.SkipWithError(measuring->failure.c_str());
            break;
        }
    }
}

void curlDownload(benchmark::State& state)
{
    const fs::path file = *work / "curl.archive";
    for (auto _ : state) {
        if (!run({ "curl", "-s", "-f", "--cacert", server->caFile().string(), "-o",
                (*work / "curl.feed").string(), server->baseUrl() + "/feed.json", "-o", file.string(),
                server->baseUrl() + "/download.bin" })) {
            state.SkipWithError("curl failed");
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fixtures::TempFolder folder("orvane update bench ");
    work = &folder;
    fs::create_directories(folder / "served");
    makeArchive();

    // The download: an archive of incompressible bytes and the signed feed that lists it.
    fixtures::SigningKey signing;
    key = &signing;
    std::string bytes(kDownloadSize, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<char>((index * 2654435761u) >> 13);
    fixtures::writeFile(folder / "served" / "download.bin", bytes);
    fixtures::HttpsServer https(folder / "served");
    server = &https;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    fixtures::writeFile(folder / "served" / "feed.json",
        fixtures::signedFeed(signing,
            R"({"issued": )" + std::to_string(now) + R"(, "expires": )" + std::to_string(now + 86400)
                + R"(, "releases": [{"build": 1441, "version": "6.4.1", "url": ")" + https.baseUrl()
                + R"(/download.bin", "size": )" + std::to_string(bytes.size()) + R"(, "sha256": ")"
                + fixtures::sha256Hex(bytes) + R"("}]})"));

    for (auto [name, function] :
        { std::pair<const char*, void (*)(benchmark::State&)> { "update_unpack", updateUnpack },
            { "tar_extract", tarExtract }, { "updater_download", updaterDownload },
            { "curl_download", curlDownload } })
        benchmark::RegisterBenchmark(name, function)
            ->Repetitions(7)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->ReportAggregatesOnly(true);
    if (bench::initializeInterleaved(argc, argv).size() > 1) {
        std::fprintf(stderr, "usage: update_bench [benchmark options]\n");
        return 2;
    }
    bench::RatioReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    bench::printRatio("update_vs_tar", collector.times["update_unpack"] / collector.times["tar_extract"]);
    // Speed beside curl's: above 1 the updater is the faster.
    bench::printRatio(
        "download_vs_curl", collector.times["curl_download"] / collector.times["updater_download"]);
    return 0;
}
