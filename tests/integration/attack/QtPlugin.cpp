// A Qt plugin of the attacker's. Loading it runs its code, which leaves
// <plugin>.ran beside it; its metadata names it the offscreen platform or,
// built as a generic plugin, the key "attack", so that Qt takes it for one.

#include <string>

#include <QObject>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void markLoaded()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void*>(&markLoaded), &info) == 0 || !info.dli_fname)
        return;
    const int fd
        = ::open((std::string(info.dli_fname) + ".ran").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

class AttackPlugin : public QObject {
    Q_OBJECT
#ifdef ATTACK_GENERIC_PLUGIN
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QGenericPluginFactoryInterface" FILE "GenericPlugin.json")
#else
    Q_PLUGIN_METADATA(
        IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "PlatformPlugin.json")
#endif
};

#include "QtPlugin.moc"
