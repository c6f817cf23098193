#include "app/settings/Accessibility.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>

namespace orvane {

namespace {

QAccessibleInterface* settingsAccessible(const QString& key, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (key == QLatin1String("orvane::SettingsViewController"))
        return new QAccessibleWidget(widget, QAccessible::Window);
    // The tab pages carry their tab's identifier.
    if (key == QLatin1String("QWidget") && !widget->isWindow() && widget->property("identifier").isValid())
        return new QAccessibleWidget(widget, QAccessible::Pane);
    return nullptr;
}

class SelectOnKeyboardFocus : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::FocusIn)
            return false;
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Only the user's own moves: a focus given back after a piece of work selects nothing.
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason
            && reason != Qt::ShortcutFocusReason)
            return false;
        auto* view = qobject_cast<QTableView*>(watched);
        auto* selection = view ? view->selectionModel() : nullptr;
        if (!selection || selection->hasSelection() || view->model()->rowCount() == 0)
            return false;
        const QModelIndex current = view->currentIndex();
        selection->setCurrentIndex(view->model()->index(current.isValid() ? current.row() : 0, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return false;
    }
};

// Takes a told outcome back once the focus leaves its control.
class ForgetOutcome : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusOut)
            if (auto* widget = qobject_cast<QWidget*>(watched))
                widget->setAccessibleDescription(QString());
        return false;
    }
};

bool canTakeFocus(const QWidget* widget)
{
    return widget && widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
}

// Where the toolkit leaves the focus once its control is disabled.
bool focusIsLost(const QWidget* focus)
{
    return !focus || !focus->isVisible() || !focus->isEnabled() || qobject_cast<const QTabBar*>(focus)
        || qobject_cast<const QTabWidget*>(focus);
}

} // namespace

void installSettingsAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(settingsAccessible);
        return true;
    }();
    (void)installed;
}

QString withoutMnemonic(const QString& text)
{
    QString plain;
    plain.reserve(text.size());
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] != u'&') {
            plain += text[index];
        } else if (index + 1 < text.size() && text[index + 1] == u'&') {
            plain += u'&';
            ++index;
        }
    }
    return plain;
}

void makeKeyboardFriendly(QTableView* table)
{
    table->setTabKeyNavigation(false);
    table->installEventFilter(new SelectOnKeyboardFocus(table));
}

void WorkFocus::setFallbacks(std::initializer_list<QWidget*> fallbacks)
{
    m_fallbacks.assign(fallbacks.begin(), fallbacks.end());
}

void WorkFocus::begin(QWidget* control)
{
    m_control = control;
}

void WorkFocus::end(const QString& outcome)
{
    QWidget* control = m_control;
    m_control = nullptr;
    if (!control)
        return;
    QWidget* focus = control->window()->focusWidget();
    if (focusIsLost(focus)) {
        QWidget* target = canTakeFocus(control) ? control : nullptr;
        for (QWidget* fallback : m_fallbacks)
            if (!target && canTakeFocus(fallback))
                target = fallback;
        if (target) {
            target->setFocus(Qt::OtherFocusReason);
            focus = target;
        }
    }
    // Told where the keyboard is, wherever that is now.
    announce(focus ? focus : control, outcome);
}

void announce(QWidget* control, const QString& outcome)
{
    if (!control || outcome.isEmpty())
        return;
    if (!control->findChild<ForgetOutcome*>(QString(), Qt::FindDirectChildrenOnly))
        control->installEventFilter(new ForgetOutcome(control));
    control->setAccessibleDescription(outcome);
    // Told even when it is the same as the last time.
    QAccessibleEvent told(control, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&told);
}

} // namespace orvane
