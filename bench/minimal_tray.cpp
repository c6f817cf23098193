// The yardstick for the application's start-up and idle memory: a tray icon
// with the same menu and nothing behind it.
#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane Tamrix"));
    QApplication::setQuitOnLastWindowClosed(false);

    // The state the application shows on the sandbox: the suite stopped.
    QMenu menu;
    menu.addAction(QIcon(QStringLiteral(":/icons/status-unavailable.png")),
        QStringLiteral("Orvane Tamrix services are stopped"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Start Orvane Tamrix Services"));
    menu.addAction(QStringLiteral("Stop Orvane Tamrix Services"))->setEnabled(false);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Open Configuration Manager"))->setEnabled(false);
    menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Quit Orvane Tamrix")), &QAction::triggered, &app,
        &QCoreApplication::quit);

    QSystemTrayIcon statusItem;
    // Once the event loop runs, as the application's launch does.
    QTimer::singleShot(0, &statusItem, [&statusItem, &menu] {
        QIcon icon(QStringLiteral(":/icons/StatusBarIcon.png"));
        icon.setIsMask(true);
        statusItem.setIcon(icon);
        statusItem.show();
        statusItem.setContextMenu(&menu);
        std::fputs("menu ready\n", stderr);
    });
    return QApplication::exec();
}
