#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QWidget;

namespace orvane {

// An alert as asked: of the application core, or a sheet of the settings window.
struct Alert {
    QString messageText;
    QString informativeText;
    // None: the platform's single default button.
    QStringList buttons;
    bool showsSuppressionButton = false;
    // A message that reports a success or an offer, not a problem: no warning sign.
    bool informational = false;
};

// The platform's return code of the first button; the n-th is one more each.
inline constexpr int kAlertFirstButtonReturn = 1000;

struct AlertResponse {
    int button = kAlertFirstButtonReturn;
    bool suppressed = false;
};

// Shows alerts without waiting for them: `begin` returns at once and `done`
// receives the answer later, on the main thread. Nothing nests an event loop.
class AlertPresenter {
public:
    using Completion = std::function<void(AlertResponse response)>;

    virtual ~AlertPresenter() = default;
    // With a window: a sheet, modal to that window only. Without: modal to
    // the application. `done` is called exactly once if the alert is answered.
    virtual void begin(QWidget* window, const Alert& alert, Completion done) = 0;
};

// The real alerts: a message box.
class MessageBoxAlertPresenter : public AlertPresenter {
public:
    void begin(QWidget* window, const Alert& alert, Completion done) override;
};

} // namespace orvane
