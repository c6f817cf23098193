#include "AlertPresenter.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace orvane {

AlertResponse MessageBoxAlertPresenter::runModal(const Alert& alert)
{
    QMessageBox box;
    box.setWindowTitle(QCoreApplication::applicationName());
    box.setIcon(QMessageBox::Warning);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    for (const auto& title : alert.buttons)
        buttons.push_back(
            box.addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (buttons.isEmpty())
        buttons.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    if (alert.showsSuppressionButton)
        box.setCheckBox(new QCheckBox(
            QCoreApplication::translate("MessageBoxAlertPresenter", "Do not show this message again"), &box));
    // The application core's alerts are modal by design.
    box.exec();
    AlertResponse response;
    const auto index = buttons.indexOf(box.clickedButton());
    response.button = kAlertFirstButtonReturn + static_cast<int>(index < 0 ? buttons.size() - 1 : index);
    response.suppressed = box.checkBox() && box.checkBox()->isChecked();
    return response;
}

} // namespace orvane
