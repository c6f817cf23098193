#pragma once

#include <QString>
#include <QStringList>

namespace orvane {

// A modal alert of the application core, as asked.
struct Alert {
    QString messageText;
    QString informativeText;
    // None: the platform's single default button.
    QStringList buttons;
    bool showsSuppressionButton = false;
};

// The platform's return code of the first button; the n-th is one more each.
inline constexpr int kAlertFirstButtonReturn = 1000;

struct AlertResponse {
    int button = kAlertFirstButtonReturn;
    bool suppressed = false;
};

// Shows an alert and waits for the user's answer.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual AlertResponse runModal(const Alert& alert) = 0;
};

// The real alerts: an application-modal message box.
class MessageBoxAlertPresenter : public AlertPresenter {
public:
    AlertResponse runModal(const Alert& alert) override;
};

} // namespace orvane
