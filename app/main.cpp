#include <QApplication>
#include <QLocale>
#include <QTranslator>

#include "AppDelegate.h"
#include "ApplicationUpdater.h"
#include "Dispatch.h"
#include "Localization.h"
#include "SettingsWindowOpener.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane Tamrix"));
    // A menu-bar application: it ends only through its quit item.
    QApplication::setQuitOnLastWindowClosed(false);
    const auto translators = orvane::installTranslators(QLocale::system());

    orvane::AppDelegate delegate(orvane::AppDelegate::productionEnvironment());
    const auto updater = orvane::makeApplicationUpdater();
    delegate.setUpdater(updater.get());
    orvane::SettingsWindowOpener settings(delegate);
    QObject::connect(
        &app, &QCoreApplication::aboutToQuit, &delegate, &orvane::AppDelegate::applicationWillTerminate);
    orvane::dispatch::mainAsync([&delegate] { delegate.applicationDidFinishLaunching(); }, &delegate);
    return QApplication::exec();
}
