#pragma once

#include <initializer_list>
#include <vector>

#include <QPointer>
#include <QString>

class QTableView;
class QWidget;

namespace orvane {

// The settings window as assistive technology and the keyboard meet it.

// Gives the window the role of a window (not a bare pane) and its tab
// pages the role of panels. Once per process.
void installSettingsAccessibility();

// A title as it is read: without its mnemonic marks.
QString withoutMnemonic(const QString& text);

// Tab leaves the table instead of walking its cells, and a table reached by
// the keyboard selects the row it lands on, so the buttons that act on a
// selected row can be reached without a mouse.
void makeKeyboardFriendly(QTableView* table);

// Keeps the keyboard where a piece of work was started: a button that
// disables itself while it works hands the focus to the tab bar, or to
// nothing; at the end it comes back (to the control, or else to the first
// of the fallbacks that can take it), unless the user moved it elsewhere meanwhile. The outcome is
// told to assistive technology as the description of the control that has
// the focus then, until the focus leaves it. A sheet tells its own.
class WorkFocus {
public:
    // Where the focus goes when the control itself cannot take it, the
    // same for each piece of work of one view.
    void setFallbacks(std::initializer_list<QWidget*> fallbacks);
    // `control`: the control that started the work.
    void begin(QWidget* control);
    void end(const QString& outcome = {});

private:
    QPointer<QWidget> m_control;
    std::vector<QPointer<QWidget>> m_fallbacks;
};

// Tells assistive technology `outcome` as the description of `control`
// (an event it presents for the focused control), until the focus leaves it.
void announce(QWidget* control, const QString& outcome);

} // namespace orvane
