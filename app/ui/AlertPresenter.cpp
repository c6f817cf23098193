#include "app/ui/AlertPresenter.h"

#include <memory>

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTextOption>

namespace orvane {

namespace {

// A label whose text has runs too long for its line (a file name has no
// spaces) breaks them anywhere, and only them, so the text stays exactly as
// given. Its document is where a label keeps such a rule; it has one while
// its text can be selected.
void wrapAnywhereIfNeeded(QLabel& label)
{
    label.setTextInteractionFlags(label.textInteractionFlags() | Qt::TextSelectableByMouse);
    // Off and on: the label forgets the sizes it worked out for the old rule.
    label.setWordWrap(false);
    label.setWordWrap(true);
    if (auto* document = label.findChild<QTextDocument*>()) {
        QTextOption option = document->defaultTextOption();
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document->setDefaultTextOption(option);
    }
}

// A sheet no wider than its window: its texts wrap instead, anywhere in a
// long name if they must.
void keepInside(QMessageBox& box, const QWidget& window)
{
    const int limit = window.width();
    if (box.width() <= limit)
        return;
    for (auto* label : box.findChildren<QLabel*>())
        if (!label->text().isEmpty())
            wrapAnywhereIfNeeded(*label);
    box.layout()->activate();
    box.setFixedSize(limit, box.layout()->totalHeightForWidth(limit));
}

// A message box sizes itself again when it is shown (on some platforms more
// than once) and when its style or font changes: after each time, the sheet
// is kept inside its window once more.
class SheetInsideWindow : public QObject {
public:
    SheetInsideWindow(QMessageBox& box, QWidget& window)
        : QObject(&box)
        , m_box(box)
        , m_window(&window)
    {
        box.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Resize)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_window)
                        keepInside(m_box, *m_window);
                },
                Qt::QueuedConnection);
        return false;
    }

private:
    QMessageBox& m_box;
    QPointer<QWidget> m_window;
};

} // namespace

void MessageBoxAlertPresenter::begin(QWidget* window, const Alert& alert, Completion done)
{
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QCoreApplication::applicationName());
    box->setIcon(alert.informational ? QMessageBox::Information : QMessageBox::Warning);
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    auto buttons = std::make_shared<QList<QAbstractButton*>>();
    for (const auto& title : alert.buttons)
        buttons->push_back(
            box->addButton(title, buttons->isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (buttons->isEmpty())
        buttons->push_back(box->addButton(QMessageBox::Ok));
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons->front()));
    if (alert.showsSuppressionButton)
        box->setCheckBox(new QCheckBox(
            QCoreApplication::translate("MessageBoxAlertPresenter", "Do not show this message again"), box));
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done = std::move(done)](int) {
        AlertResponse response;
        // Closed without a button: the last one, as a cancel would be.
        const auto index = buttons->indexOf(box->clickedButton());
        response.button = kAlertFirstButtonReturn + static_cast<int>(index < 0 ? buttons->size() - 1 : index);
        response.suppressed = box->checkBox() && box->checkBox()->isChecked();
        if (done)
            done(response);
    });
    if (window) {
        new SheetInsideWindow(*box, *window);
        box->open();
        keepInside(*box, *window);
        return;
    }
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace orvane
