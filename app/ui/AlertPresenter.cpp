#include "app/ui/AlertPresenter.h"

#include <memory>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>

namespace orvane {

namespace {

// A sheet no wider than its window: its texts wrap instead, anywhere in a
// long name if they must.
void keepInside(QMessageBox& box, const QWidget& window)
{
    const int limit = window.width();
    if (box.width() <= limit)
        return;
    for (auto* label : box.findChildren<QLabel*>()) {
        if (label->text().isEmpty())
            continue;
        label->setWordWrap(true);
        label->setMaximumWidth(limit - 2 * box.style()->pixelMetric(QStyle::PM_LayoutLeftMargin) - 64);
        // Break opportunities in runs that have none: each character may end a line.
        QString text = label->text();
        static const QRegularExpression longWord(QStringLiteral("(\\S{24,})"));
        auto match = longWord.globalMatch(text);
        QString wrapped;
        qsizetype at = 0;
        while (match.hasNext()) {
            const auto found = match.next();
            wrapped += text.mid(at, found.capturedStart() - at);
            for (const QChar c : found.captured())
                wrapped += QString(c) + QChar(0x200B);
            at = found.capturedEnd();
        }
        label->setText(wrapped + text.mid(at));
    }
    box.layout()->activate();
    box.setFixedSize(limit, box.layout()->totalHeightForWidth(limit));
}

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
