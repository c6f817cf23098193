#pragma once

#include <memory>

#include "platform/update/Updater.h"

namespace orvane {

class AlertPresenter;

// The updater's dialogs as the application's alerts: a sheet on the window of
// the control that asked, otherwise modal to the application.
class UpdaterAlerts : public update::UpdateAlertPresenter {
public:
    explicit UpdaterAlerts(std::shared_ptr<AlertPresenter> alerts);
    void present(
        QObject* sender, const update::UpdateAlert& alert, std::function<void(bool install)> done) override;

private:
    static QString failureText(update::UpdateFailure failure);

    std::shared_ptr<AlertPresenter> m_alerts;
};

} // namespace orvane
