// The firmware download of the Firmware tab: the application's peak memory
// growth while it downloads a 256 MiB image, and its time beside curl's for
// the same file from the same sandbox HTTPS server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QStandardPaths>

#include "app/core/NetworkTrust.h"
#include "app/zigbee/FirmwareRules.h"
#include "app/zigbee/FirmwareUpdate.h"
#include "bench/RatioReporter.h"
#include "platform/process/Process.h"
#include "tests/fixtures/HttpsServer.h"
#include "tests/fixtures/TempFolder.h"

namespace {

using namespace orvane;
using namespace orvane::testing;

constexpr std::uint64_t kImageSize = 256ull << 20;
const std::string kListPath = "/zigbeefirmware_rev3/or3-latest-firmware.txt";

HttpsServer* server = nullptr;
zigbee::FirmwareUpdate* update = nullptr;
std::optional<zigbee::VersionFilenamePairs> list;
TempFolder* downloads = nullptr;
// The largest growth of any download.
double peakGrowth = 0;

// "VmHWM" or "VmRSS" of this process, in bytes.
std::uint64_t statusValue(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

// A 256 MiB image of varied bytes and the list naming it with its checksum.
void publishImage(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder / "zigbeefirmware_rev3");
    std::ofstream image(folder / "zigbeefirmware_rev3/image.ozf", std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(42);
    zigbee::Sha256 hash;
    for (std::uint64_t written = 0; written < kImageSize; written += block.size()) {
        for (auto& byte : block)
            byte = static_cast<char>(random());
        image.write(block.data(), static_cast<std::streamsize>(block.size()));
        hash.update(block);
    }
    std::ofstream(folder / kListPath.substr(1)) << "3.1.4.0\nimage.ozf\n" << hash.finalHex() << "\n";
}

void runUntil(const bool& done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void firmwareDownload(benchmark::State& state)
{
    zigbee::FirmwareUpdate::Settings settings;
    settings.sizeLimit = 2 * kImageSize;
    settings.temporaryFolder = downloads->path();
    for (auto _ : state) {
        // The peak from here on: clear_refs "5" resets the high-water mark.
        std::ofstream("/proc/self/clear_refs") << "5\n";
        const auto before = statusValue("VmRSS");
        bool done = false;
        bool downloaded = false;
        update->download(
            server->baseUrl() + kListPath, *list, settings, [&](zigbee::FirmwareDownloadResult result) {
                downloaded = result.status == zigbee::FirmwareDownloadStatus::downloaded;
                done = true;
            });
        runUntil(done);
        const double growth = static_cast<double>(statusValue("VmHWM")) - static_cast<double>(before);
        peakGrowth = std::max(peakGrowth, growth / (1 << 20));
        if (!downloaded)
            state.SkipWithError("the download failed");
    }
}

void curlDownload(benchmark::State& state)
{
    static const std::string curl = QStandardPaths::findExecutable(QStringLiteral("curl")).toStdString();
    const auto target = (downloads->path() / "curl.ozf").string();
    for (auto _ : state) {
        auto result = process::run(curl,
            { "--silent", "--fail", "--cacert", server->caFile().string(), "--output", target,
                server->baseUrl() + "/zigbeefirmware_rev3/image.ozf" });
        if (!result || result->exitStatus != 0)
            state.SkipWithError("curl failed");
        ::unlink(target.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TempFolder served("orvane-firmware-bench-");
    TempFolder saved("orvane-firmware-saved-");
    downloads = &saved;
    publishImage(served.path());
    HttpsServer https(served.path());
    server = &https;
    if (!trustCertificateAuthorities(https.caFile())) {
        std::fprintf(stderr, "cannot trust the sandbox's authority\n");
        return 1;
    }
    zigbee::FirmwareUpdate firmware;
    update = &firmware;
    bool fetched = false;
    firmware.fetchList(https.baseUrl() + kListPath, [&](auto fetchedList) {
        list = std::move(fetchedList);
        fetched = true;
    });
    runUntil(fetched);
    if (!list) {
        std::fprintf(stderr, "the list could not be fetched\n");
        return 1;
    }

    // Whole downloads in random order, compared by their medians.
    for (auto [name, function] :
        { std::pair<const char*, void (*)(benchmark::State&)> { "firmware_download", firmwareDownload },
            { "curl_download", curlDownload } })
        benchmark::RegisterBenchmark(name, function)
            ->Repetitions(7)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->ReportAggregatesOnly(true);
    if (bench::initializeInterleaved(argc, argv).size() > 1) {
        std::fprintf(stderr, "usage: firmware_bench [benchmark options]\n");
        return 2;
    }
    bench::RatioReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (collector.failed.count("firmware_download") || collector.failed.count("curl_download")) {
        std::fprintf(stderr, "a download failed; no figures\n");
        return 1;
    }
    // MiB, the largest of all the downloads.
    bench::printRatio("firmware_rss_growth", peakGrowth);
    // Higher is better: curl's time over ours.
    bench::printRatio(
        "firmware_vs_curl", collector.times["curl_download"] / collector.times["firmware_download"]);
    return 0;
}
