#include "AlertPresenter.h"

#include <memory>

#include <QCheckBox>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace orvane {

void MessageBoxAlertPresenter::begin(QWidget* window, const Alert& alert, Completion done)
{
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QCoreApplication::applicationName());
    box->setIcon(QMessageBox::Warning);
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
        return;
    }
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace orvane
