#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <sys/types.h>

#include <QObject>
#include <QString>

#include "shared/FileDescriptor.h"

class QLocalServer;

namespace orvane {

// One running application per user and system root. The first start holds a
// lock and listens for later starts, which hand it one request and leave.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Request { activate, quit };

    // Names the instance of `user` for the system root `root`, in `folder`
    // (the user's runtime folder).
    SingleInstance(uid_t user, const std::filesystem::path& root, const std::filesystem::path& folder,
        QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR when it is usable, else a private folder in the
    // user's cache, else one in the temporary folder; empty when none is.
    static std::filesystem::path standardFolder();
    static std::optional<std::filesystem::path> privateFolder(const std::filesystem::path& path, uid_t user);

    // True when this process is the running instance from now on.
    bool acquire();
    // The same in two steps, for a start that listens once its launch is
    // under way: later starts keep asking while an instance is starting.
    bool lock();
    void listen();
    // Stops being the running instance, so that another start can be.
    void release();
    // Hands `request` to the running instance; false when none took it.
    bool tell(Request request) const;

    QString socketPath() const { return m_base + QStringLiteral(".sock"); }

signals:
    void requested(orvane::SingleInstance::Request request);

private:
    void readRequests();

    QString m_base;
    QString lockPath() const { return m_base + QStringLiteral(".lock"); }

    FileDescriptor m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace orvane
