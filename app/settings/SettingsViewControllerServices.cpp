#include "app/settings/SettingsViewController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLayout>

#include "app/core/AgentCatalogue.h"
#include "app/core/SettingsRules.h"
#include "app/ui/AppDelegate.h"
#include "ui_SettingsServicesTab.h"

namespace orvane {

namespace {

// The buttons among the stack view's arranged subviews, in order.
std::vector<QAbstractButton*> arrangedButtons(const QWidget* stackView)
{
    std::vector<QAbstractButton*> buttons;
    const auto* layout = stackView->layout();
    // A widget without a layout gives an empty list. An item that holds no widget, such as a
    // spacer, fails the cast and is skipped.
    for (int index = 0; layout && index < layout->count(); ++index)
        if (auto* button = qobject_cast<QAbstractButton*>(layout->itemAt(index)->widget()))
            buttons.push_back(button);
    return buttons;
}

int agentIndexOf(const QAbstractButton* button)
{
    // A button without a tag reads as 0, so the result can lie outside the catalogue; check it
    // with isAgentIndex before indexing.
    return button->property("tag").toInt() - kAgentTagBase;
}

} // namespace

void SettingsViewController::connectServicesTab()
{
    // setChecked does not emit clicked, so filling the boxes from the settings does not write the
    // values back.
    for (auto* button : arrangedButtons(m_services->stackView))
        connect(
            button, &QAbstractButton::clicked, this, [this, button] { agentValueChangedWithSender(button); });
    connect(m_services->notRunninWarningCell, &QAbstractButton::clicked, this,
        [this] { notRunningWarningValueChangedWithSender(m_services->notRunninWarningCell); });
}

void SettingsViewController::loadAgentCheckboxes()
{
    if (!m_delegate)
        return;
    const auto& defaults = m_delegate->userDefaults();
    for (auto* button : arrangedButtons(m_services->stackView)) {
        const int index = agentIndexOf(button);
        // The button's current text is taken as the plain title, so it must not carry the stopped
        // suffix at this point.
        m_checkboxTitles[index] = button->text();
        // The index check comes first and guards the catalogue access; a button outside the
        // catalogue ends up unchecked.
        button->setChecked(isAgentIndex(index)
            && defaults.boolForKeyDefaultingToTrue(
                kAgentCatalogue[static_cast<std::size_t>(index)].enabledKey));
    }
}

void SettingsViewController::loadNotRunningWarning()
{
    if (!m_delegate)
        return;
    m_services->notRunninWarningCell->setChecked(
        m_delegate->userDefaults().boolForKeyDefaultingToTrue(kNotRunningWarningEnabledKey));
}

void SettingsViewController::agentValueChangedWithSender(QAbstractButton* sender)
{
    if (!m_delegate || !sender)
        return;
    m_delegate->setAgentEnabled(sender->isChecked(), agentIndexOf(sender));
}

void SettingsViewController::notRunningWarningValueChangedWithSender(QAbstractButton* sender)
{
    if (!m_delegate || !sender)
        return;
    // A failed write reaches the write-failure handler; the change still holds in memory.
    (void)m_delegate->userDefaults().setBool(kNotRunningWarningEnabledKey, sender->isChecked());
}

void SettingsViewController::updateAgentCheckboxTitles(bool servicesStopped)
{
    if (!m_delegate)
        return;
    const auto& defaults = m_delegate->userDefaults();
    const auto& statuses = m_delegate->statuses();
    for (auto* button : arrangedButtons(m_services->stackView)) {
        const int index = agentIndexOf(button);
        const auto title = m_checkboxTitles.find(index);
        const bool disabled = isAgentIndex(index)
            && !defaults.boolForKeyDefaultingToTrue(
                kAgentCatalogue[static_cast<std::size_t>(index)].enabledKey);
        const bool marked = agentMarkedStopped(index, servicesStopped, disabled, statuses);
        // The text is built from the stored title each time, so repeated updates never pile up
        // suffixes, and an unmarked agent gets its plain title back.
        button->setText((title == m_checkboxTitles.end() ? QStringLiteral("unknown") : title->second)
            + (marked ? QString::fromLatin1(kStoppedSuffix) : QString()));
    }
}

} // namespace orvane
