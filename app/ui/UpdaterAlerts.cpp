#include "app/ui/UpdaterAlerts.h"

#include <QCoreApplication>
#include <QWidget>

#include "app/ui/AlertPresenter.h"

namespace orvane {

namespace {

QString tr(const char* text, const char* comment)
{
    return QCoreApplication::translate("orvane::UpdaterAlerts", text, comment);
}

} // namespace

QString UpdaterAlerts::failureText(update::UpdateFailure failure)
{
    using update::UpdateFailure;
    switch (failure) {
    case UpdateFailure::feedUnreachable:
        return tr("The update server could not be reached.", "Error message");
    case UpdateFailure::invalidFeed:
        return tr("The update server sent information that could not be read.", "Error message");
    case UpdateFailure::untrustedFeed:
        return tr("The update server sent information that is not signed by the maker.", "Error message");
    case UpdateFailure::outdatedFeed:
        return tr(
            "The update server sent out-of-date information; check the computer's clock or try again later.",
            "Error message");
    case UpdateFailure::downloadFailed:
        return tr("The update could not be downloaded.", "Error message");
    case UpdateFailure::wrongSize:
        return tr(
            "The downloaded update does not have the announced size and was discarded.", "Error message");
    case UpdateFailure::badSignature:
        return tr("The downloaded update is not signed by its maker and was discarded.", "Error message");
    case UpdateFailure::suiteDidNotStop:
        return tr(
            "Orvane Tamrix services did not stop in time; the update was not installed.", "Error message");
    case UpdateFailure::installFailed:
        return tr("The update could not be installed.", "Error message");
    case UpdateFailure::rolledBack:
        return tr("The new version did not start; the previous version was restored.", "Error message");
    }
    return tr("The update could not be installed.", "Error message");
}

UpdaterAlerts::UpdaterAlerts(std::shared_ptr<AlertPresenter> alerts)
    : m_alerts(std::move(alerts))
{
}

void UpdaterAlerts::present(
    QObject* sender, const update::UpdateAlert& alert, std::function<void(bool install)> done)
{
    using Kind = update::UpdateAlert::Kind;
    QWidget* window = nullptr;
    if (auto* widget = qobject_cast<QWidget*>(sender))
        window = widget->window();

    Alert shown;
    switch (alert.kind) {
    case Kind::upToDate:
        shown.informational = true;
        shown.messageText = tr("You're up to date!", "message");
        shown.informativeText = tr("Orvane Tamrix %1 is the newest version available.", "message")
                                    .arg(QString::fromStdString(alert.version));
        break;
    case Kind::updateAvailable:
        shown.informational = true;
        shown.messageText = tr("A new version of Orvane Tamrix is available!", "message");
        shown.informativeText = tr("Orvane Tamrix %1 is now available. Installing it stops Orvane Tamrix "
                                   "services.",
            "message")
                                    .arg(QString::fromStdString(alert.version));
        if (!alert.releaseNotes.empty())
            shown.informativeText += QStringLiteral("\n\n") + QString::fromStdString(alert.releaseNotes);
        shown.buttons = { tr("Install", "button"), tr("Later", "button") };
        break;
    case Kind::failed:
        shown.messageText = failureText(alert.failure);
        shown.informativeText = QString::fromStdString(alert.detail);
        break;
    }
    const bool offer = alert.kind == Kind::updateAvailable;
    m_alerts->begin(window, shown, [offer, done = std::move(done)](AlertResponse response) {
        if (done)
            done(offer && response.button == kAlertFirstButtonReturn);
    });
}

} // namespace orvane
