#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "app/core/AgentCatalogue.h"
#include "app/settings/OpenPanelPresenter.h"
#include "shared/SystemRoot.h"

namespace orvane {

namespace defaults {
class UserDefaults;
}

class HelperToolClient;

// What a settings tab may use of the application and of its window. The
// window implements it over the application core; without a core
// (`hasCore` false) every tab operation does nothing.
class SettingsHost {
public:
    virtual bool hasCore() const = 0;
    // None: nothing can be sent to the daemon.
    virtual HelperToolClient* helperClient() const = 0;
    virtual SystemRoot systemRoot() const = 0;
    virtual std::optional<std::string> resourcePath() const = 0;
    virtual std::string firmwareServerHost() const = 0;
    // Only with a core.
    virtual defaults::UserDefaults& userDefaults() const = 0;
    virtual const AgentStatuses& statuses() const = 0;
    virtual void setAgentEnabled(bool enabled, int index) = 0;

    // Read at the moment of use, never kept.
    virtual bool servicesStopped() const = 0;
    // While a receiver operation runs the window refuses to close.
    virtual bool isUpdatingDongle() const = 0;
    virtual void setUpdatingDongle(bool updating) = 0;

    // The window's sheets.
    virtual void showMessage(const QString& message, const std::optional<QString>& informativeText) = 0;
    void showMessage(const QString& message) { showMessage(message, std::nullopt); }
    virtual void showSuccess(const QString& message) = 0;
    virtual void askConfirmation(const char* question, const QString& itemName, std::function<void()> action)
        = 0;
    // The open panel, as a sheet on the window.
    virtual void chooseFile(const OpenPanelRequest& request, OpenPanelPresenter::Completion done) = 0;

protected:
    ~SettingsHost() = default;
};

} // namespace orvane
