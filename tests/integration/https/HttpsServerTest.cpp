#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

#include "app/core/NetworkTrust.h"
#include "tests/fixtures/HttpsServer.h"
#include "tests/fixtures/SandboxRoot.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    std::string body;
};

// Turns Qt's asynchronous request into a blocking call by running a local event loop until the
// reply has finished. Failures are returned in the result, so callers check status and error
// themselves.
Fetched fetch(const std::string& url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // Bounds the wait: a transfer without progress for ten seconds is aborted, which also finishes
    // the reply and ends the loop.
    request.setTransferTimeout(10000);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an HTTP response, as after a failed handshake, the attribute is an invalid variant
    // and toInt() gives status 0.
    Fetched result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(),
        reply->readAll().toStdString() };
    reply->deleteLater();
    return result;
}

// The process's configuration before any authority was added.
const QSslConfiguration& systemTrustOnly()
{
    static const QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    return configuration;
}

class HttpsServerTest : public ::testing::Test {
protected:
    HttpsServerTest()
    {
        writeFile(m_folder / "lists/latest.txt", "2.0.3.0\nimage.bin\n");
        // The explicit length keeps the leading null byte, at which a C string would end: three
        // raw bytes and the seven of " binary" make 10.
        writeFile(m_folder / "lists/image.bin", std::string("\0\x01\xff binary", 10));
        writeFile(outsideFile(), "outside");
        // Called for its side effect: the first call takes the snapshot, which must happen before
        // the authority is added below.
        systemTrustOnly();
        m_server = std::make_unique<HttpsServer>(m_folder);
        trustCertificateAuthorities(m_server->caFile());
    }
    ~HttpsServerTest() override
    {
        m_server.reset();
        fs::remove(outsideFile());
        QSslConfiguration::setDefaultConfiguration(systemTrustOnly());
    }

    // A file beside the served folder, which no request may reach.
    fs::path outsideFile() const
    {
        return m_folder.path().parent_path() / (m_folder.path().filename().string() + "-secret");
    }

    // Declared before m_server, so it is destroyed after it.
    TempFolder m_folder { "orvane served '" };
    std::unique_ptr<HttpsServer> m_server;
};

TEST_F(HttpsServerTest, ServesFilesOfItsFolderByteForByte)
{
    auto list = fetch(m_server->baseUrl() + "/lists/latest.txt");
    EXPECT_EQ(list.error, QNetworkReply::NoError);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "2.0.3.0\nimage.bin\n");
    EXPECT_EQ(fetch(m_server->baseUrl() + "/lists/image.bin").body, std::string("\0\x01\xff binary", 10));
    EXPECT_EQ(fetch(m_server->baseUrl() + "/lists/latest.txt?nocache=1").body, "2.0.3.0\nimage.bin\n");
    auto folder = fetch(m_server->baseUrl() + "/lists/");
    EXPECT_EQ(folder.status, 200);
    EXPECT_NE(folder.body.find("image.bin"), std::string::npos);
}

TEST_F(HttpsServerTest, AnswersTheStatusItIsToldWithAnErrorPage)
{
    m_server->answer("/lists/latest.txt", 404);
    m_server->answer("/lists/image.bin", 500);
    auto list = fetch(m_server->baseUrl() + "/lists/latest.txt");
    EXPECT_EQ(list.status, 404);
    EXPECT_GE(std::count(list.body.begin(), list.body.end(), '\n'), 2) << "an error page of several lines";
    EXPECT_EQ(fetch(m_server->baseUrl() + "/lists/image.bin").status, 500);

    m_server->clearAnswers();
    EXPECT_EQ(fetch(m_server->baseUrl() + "/lists/latest.txt").status, 200);
    EXPECT_EQ(m_server->requests(),
        (std::vector<std::string> {
            "GET /lists/latest.txt 404", "GET /lists/image.bin 500", "GET /lists/latest.txt 200" }));
}

TEST_F(HttpsServerTest, NothingOutsideTheFolderOrMissingIsServed)
{
    const std::string outside = outsideFile().filename().string();
    for (const std::string& path : std::vector<std::string> { "/missing.txt", "/lists/%2e%2e/../" + outside,
             "/%2e%2e/" + outside, "/lists/..%2f..%2f" + outside }) {
        auto answer = fetch(m_server->baseUrl() + path);
        EXPECT_NE(answer.status, 200) << path;
        // Looks for the file's content, which is not the "-secret" ending of its name, so an error
        // page quoting that ending does not match.
        EXPECT_EQ(answer.body.find("outside"), std::string::npos) << path;
    }
}

TEST_F(HttpsServerTest, AClientThatDoesNotTrustTheAuthorityIsRefused)
{
    // The manager that fetch() creates next uses this default, so the server's issuer is unknown
    // to it.
    QSslConfiguration::setDefaultConfiguration(systemTrustOnly());
    auto answer = fetch(m_server->baseUrl() + "/lists/latest.txt");
    EXPECT_EQ(answer.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(answer.body.empty());
}

TEST(HttpsServerCertificate, IsMadeForTheLoopbackAddressAndKeptWhenPresent)
{
    const TempFolder folder("orvane certificates '");
    const std::string make
        = shellWord(std::string(ORVANE_SOURCE_DIR) + "/sandbox/https-server/make-certificate");
    ASSERT_EQ(runShell(make + " " + shellWord(folder.string())), 0);
    const auto authority = readFile(folder / "ca.pem");
    ASSERT_EQ(runShell(make + " " + shellWord(folder.string())), 0);
    // Equal bytes after the second run show that the existing authority was kept.
    EXPECT_EQ(readFile(folder / "ca.pem"), authority);
    EXPECT_EQ(fs::status(folder / "server.key").permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_FALSE(fs::exists(folder / "ca.key")) << "nothing else can be signed";
}

} // namespace
} // namespace orvane::testing
