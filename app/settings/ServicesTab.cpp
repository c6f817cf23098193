#include "app/settings/ServicesTab.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLayout>

#include "app/core/AgentCatalogue.h"
#include "app/core/SettingsRules.h"
#include "app/settings/SettingsHost.h"
#include "platform/defaults/UserDefaults.h"
#include "ui_SettingsServicesTab.h"

namespace orvane {

namespace {

// The buttons among the stack view's arranged subviews, in order.
std::vector<QAbstractButton*> arrangedButtons(const QWidget* stackView)
{
    std::vector<QAbstractButton*> buttons;
    const auto* layout = stackView->layout();
    for (int index = 0; layout && index < layout->count(); ++index)
        if (auto* button = qobject_cast<QAbstractButton*>(layout->itemAt(index)->widget()))
            buttons.push_back(button);
    return buttons;
}

int agentIndexOf(const QAbstractButton* button)
{
    return button->property("tag").toInt() - kAgentTagBase;
}

} // namespace

ServicesTab::ServicesTab(SettingsHost& host, QWidget* page)
    : m_host(host)
    , m_ui(std::make_unique<Ui::SettingsServicesTab>())
{
    m_ui->setupUi(page);
    for (auto* button : arrangedButtons(m_ui->stackView))
        connect(
            button, &QAbstractButton::clicked, this, [this, button] { agentValueChangedWithSender(button); });
    connect(m_ui->notRunninWarningCell, &QAbstractButton::clicked, this,
        [this] { notRunningWarningValueChangedWithSender(m_ui->notRunninWarningCell); });
}

ServicesTab::~ServicesTab() = default;

void ServicesTab::loadAgentCheckboxes()
{
    if (!m_host.hasCore())
        return;
    const auto& defaults = m_host.userDefaults();
    for (auto* button : arrangedButtons(m_ui->stackView)) {
        const int index = agentIndexOf(button);
        m_checkboxTitles[index] = button->text();
        button->setChecked(isAgentIndex(index)
            && defaults.boolForKeyDefaultingToTrue(
                kAgentCatalogue[static_cast<std::size_t>(index)].enabledKey));
    }
}

void ServicesTab::loadNotRunningWarning()
{
    if (!m_host.hasCore())
        return;
    m_ui->notRunninWarningCell->setChecked(
        m_host.userDefaults().boolForKeyDefaultingToTrue(kNotRunningWarningEnabledKey));
}

void ServicesTab::agentValueChangedWithSender(QAbstractButton* sender)
{
    if (!m_host.hasCore() || !sender)
        return;
    m_host.setAgentEnabled(sender->isChecked(), agentIndexOf(sender));
}

void ServicesTab::notRunningWarningValueChangedWithSender(QAbstractButton* sender)
{
    if (!m_host.hasCore() || !sender)
        return;
    // A failed write reaches the write-failure handler; the change still holds in memory.
    (void)m_host.userDefaults().setBool(kNotRunningWarningEnabledKey, sender->isChecked());
}

void ServicesTab::updateAgentCheckboxTitles(bool servicesStopped)
{
    if (!m_host.hasCore())
        return;
    const auto& defaults = m_host.userDefaults();
    const auto& statuses = m_host.statuses();
    for (auto* button : arrangedButtons(m_ui->stackView)) {
        const int index = agentIndexOf(button);
        const auto title = m_checkboxTitles.find(index);
        const bool disabled = isAgentIndex(index)
            && !defaults.boolForKeyDefaultingToTrue(
                kAgentCatalogue[static_cast<std::size_t>(index)].enabledKey);
        const bool marked = agentMarkedStopped(index, servicesStopped, disabled, statuses);
        button->setText((title == m_checkboxTitles.end() ? QStringLiteral("unknown") : title->second)
            + (marked ? QString::fromLatin1(kStoppedSuffix) : QString()));
    }
}

} // namespace orvane
