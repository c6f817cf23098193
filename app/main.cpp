#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QTranslator>

#include "app/core/Deployment.h"
#include "app/core/HelperToolClient.h"
#include "app/core/InstalledProgramWatch.h"
#include "app/core/NetworkTrust.h"
#include "app/core/StagedFile.h"
#include "app/settings/SettingsWindowOpener.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/ApplicationUpdater.h"
#include "app/ui/Localization.h"
#include "app/ui/SingleInstance.h"
#include "app/zigbee/FirmwareUpdate.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/AppLog.h"
#include "platform/log/DaemonLog.h"
#include "platform/xpc/Connection.h"

namespace {

void say(FILE* stream, const QString& text)
{
    std::fputs(qPrintable(text + QLatin1Char('\n')), stream);
}

// Plugins come from the system's Qt plugin folder only: a folder named by
// the environment, the command line, a qt.conf beside a copy of the program
// or the copy's own folder would load anyone's code into the process that
// the daemon trusts. (The built-in qt.conf keeps one beside the program from
// counting.)
void restrictPluginsToSystemFolder(int& argc, char** argv)
{
    const QString systemPlugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    // When the application is made, Qt adds the program's own folder to the
    // plugin folders and keeps only the removals made before; so the folder
    // is made one of those found before (through QT_PLUGIN_PATH), which the
    // line below sets aside with the rest. It is named through a descriptor,
    // whose link Qt resolves, as a colon in its name would split it in two.
    char programFolder[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", programFolder, sizeof programFolder - 1);
    if (char* slash = length > 0 ? std::strrchr(programFolder, '/') : nullptr)
        *slash = '\0';
    const int folder = ::open(programFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    qputenv("QT_PLUGIN_PATH", folder >= 0 ? "/proc/self/fd/" + QByteArray::number(folder) : programFolder);
    QCoreApplication::setLibraryPaths({ systemPlugins });
    if (folder >= 0)
        ::close(folder);
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* name = std::strncmp(argument, "--", 2) == 0 ? argument + 1 : argument;
        if (std::strcmp(name, "-plugin") == 0 || std::strcmp(name, "-platformpluginpath") == 0) {
            ++i;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
}

// The toolkit's own messages in the log's format, like every other line.
void logToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QString text = message;
    if (context.category && std::strcmp(context.category, "default") != 0)
        text = QString::fromUtf8(context.category) + QStringLiteral(": ") + text;
    orvane::log::writeLine("Orvane Tamrix", text.toStdString() + "\n");
    if (type == QtFatalMsg)
        std::abort();
}

void describeApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Tamrix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION " (" ORVANE_BUILD_NUMBER ")"));
}

// The toolkit's own options, which the GUI application takes off the command line itself.
bool isToolkitOption(const QString& name)
{
    static const QStringList names { "platform", "platformtheme", "display", "geometry", "qwindowgeometry",
        "qwindowicon", "qwindowtitle", "reverse", "session", "style", "stylesheet", "widgetcount", "name",
        "title", "visual", "ncols", "cmap", "im", "noxim", "dograb", "nograb", "sync", "fn", "font", "bg",
        "background", "fg", "foreground", "btn", "button", "inputstyle", "qmljsdebugger" };
    return names.contains(name);
}

// --help, --version, --quit and a mistyped option are answered here, with
// the core application alone, so that they work without a display. None: the
// start goes on; `quit` is never set then.
std::optional<int> answerWithoutDisplay(
    int argc, char** argv, orvane::SingleInstance& instance, const orvane::Translators& translators)
{
    QCoreApplication core(argc, argv);
    describeApplication();
    orvane::installTranslators(translators);
    QCommandLineParser parser;
    // "-platform" is the toolkit's option, not eight letters of ours.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QCoreApplication::translate("main",
                                         "The Orvane Tamrix control centre: starts, stops and watches the "
                                         "suite's services from the tray.")
        + QStringLiteral("\n\n")
        + QCoreApplication::translate("main",
            "Started again while it runs, it shows its status menu, which then works by keyboard: bind "
            "\"orvane-tamrix\" to a key of the desktop, or choose \"Show the Status Menu\" in its menu "
            "entry."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption quitOption(QStringLiteral("quit"),
        QCoreApplication::translate("main", "Quit the running Orvane Tamrix, as its quit item does."));
    parser.addOption(quitOption);
    if (!parser.parse(QCoreApplication::arguments())) {
        const auto unknown = parser.unknownOptionNames();
        if (unknown.isEmpty() || !std::all_of(unknown.begin(), unknown.end(), isToolkitOption)) {
            say(stderr, QCoreApplication::applicationName() + QStringLiteral(": ") + parser.errorText());
            return 1;
        }
    }
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        say(stdout,
            QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion());
        return 0;
    }
    if (!parser.isSet(quitOption))
        return std::nullopt;
    if (!instance.tell(orvane::SingleInstance::Request::quit)) {
        say(stderr, QCoreApplication::translate("main", "Orvane Tamrix is not running."));
        return 1;
    }
    say(stdout, QCoreApplication::translate("main", "Orvane Tamrix is quitting."));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(logToolkitMessage);
    restrictPluginsToSystemFolder(argc, argv);
    // No code generated at run time: the daemon admits only processes whose
    // executable memory is all mapped from files.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    const auto deployment = orvane::loadDeployment();
    auto environment = orvane::AppDelegate::productionEnvironment(deployment);
    orvane::xpc::guardFromOwnUser(environment.root.resolve(orvane::paths::helperSocket));
    const auto instanceFolder = orvane::SingleInstance::standardFolder();
    orvane::SingleInstance instance(environment.user, environment.root.path(), instanceFolder);
    // The toolkit wants a runtime folder of the user's own too; without one
    // it warns at every start and makes its own under /tmp.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && !instanceFolder.empty())
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(instanceFolder.string()));
    // A start without arguments becomes the instance, or asks it below, before
    // the toolkit starts, and has the daemon check this process and answer
    // its first questions meanwhile. Any argument may be an option that ends
    // the start, so those are read first.
    const auto translators = orvane::loadTranslators(QLocale::system());
    // The client registers the rights with their descriptions in the user's language.
    orvane::installCommonLocalizer(&translators);
    if (argc > 1) {
        if (const auto answered = answerWithoutDisplay(argc, argv, instance, translators))
            return *answered;
        // The core application made for that is gone, and with it the plugin folders it was given.
        restrictPluginsToSystemFolder(argc, argv);
    }
    const bool startedEarly = argc == 1 && instance.lock();
    if (startedEarly) {
        environment.connectionAhead = orvane::HelperToolClient::connectAhead(environment.root);
        orvane::AppDelegate::startHelperClientEarly(environment);
    }

    QApplication app(argc, argv);
    // Its listener must go before the toolkit does.
    const auto releaseInstance = qScopeGuard([&instance] { instance.release(); });
    describeApplication();
    // A menu-bar application: it ends only through its quit item.
    QApplication::setQuitOnLastWindowClosed(false);
    orvane::installTranslators(translators);
    if (!deployment.certificateAuthorities.empty())
        orvane::trustCertificateAuthorities(deployment.certificateAuthorities);

    if (!startedEarly && !instance.lock()) {
        if (!instance.tell(orvane::SingleInstance::Request::activate)) {
            say(stderr, QCoreApplication::translate("main", "Orvane Tamrix is not running."));
            return 2;
        }
        say(stdout,
            QCoreApplication::translate("main", "Orvane Tamrix is already running; its menu is shown."));
        return 0;
    }
    // The daemon checks this process while the rest of the start goes on.
    if (!startedEarly)
        environment.connectionAhead = orvane::HelperToolClient::connectAhead(environment.root);
    // This start is the instance now: a firmware folder of this user's is a killed one's.
    orvane::dispatch::globalAsync([folder = environment.root.resolve(orvane::StagedFile::kStagingParent)] {
        orvane::zigbee::removeLeftoverFirmwareFolders(folder);
    });

    const bool packaged = orvane::installedBackends(environment.bundle) == orvane::Backends::host;
    orvane::AppDelegate delegate(std::move(environment));
    const auto updater = orvane::makeApplicationUpdater();
    if (updater)
        // The new application of an update must be able to become the instance.
        updater->setInstanceHandover(
            [&instance] { instance.release(); }, [&instance] { instance.acquire(); });
    delegate.setUpdater(updater.get());
    QObject::connect(&instance, &orvane::SingleInstance::requested, &delegate,
        [&delegate](orvane::SingleInstance::Request request) {
            if (request == orvane::SingleInstance::Request::quit)
                delegate.quit();
            else
                delegate.activate();
        });
    orvane::SettingsWindowOpener settings(delegate);
    // The package removed under the running application leaves a menu of
    // files that are gone and a daemon that is stopped: it quits.
    std::optional<orvane::InstalledProgramWatch> installed;
    if (packaged) {
        installed.emplace(QCoreApplication::applicationFilePath());
        QObject::connect(&*installed, &orvane::InstalledProgramWatch::removed, [] {
            orvane::log::appLog("the package was removed; quitting\n");
            QCoreApplication::quit();
        });
    }
    QObject::connect(
        &app, &QCoreApplication::aboutToQuit, &delegate, &orvane::AppDelegate::applicationWillTerminate);
    orvane::dispatch::mainAsync([&delegate] { delegate.applicationDidFinishLaunching(); }, &delegate);
    // Later starts wait for an instance that is starting; this one answers once its launch has run.
    orvane::dispatch::mainAsync([&instance] { instance.listen(); }, &instance);
    return QApplication::exec();
}
