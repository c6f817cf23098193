#include "app/core/NetworkTrust.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include "platform/log/AppLog.h"

namespace orvane {

bool trustCertificateAuthorities(const std::filesystem::path& pemFile)
{
    const auto certificates = QSslCertificate::fromPath(
        QString::fromStdString(pemFile.string()), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certificates.isEmpty()) {
        log::appLog("no certificate authority in " + pemFile.string() + "\n");
        return false;
    }
    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

} // namespace orvane
