#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace orvane {

// Tells when the running program's file is gone from its folder, as when its
// package is removed; a file replaced in place (an upgrade) is not gone.
class InstalledProgramWatch : public QObject {
    Q_OBJECT
public:
    explicit InstalledProgramWatch(const QString& program, QObject* parent = nullptr);

signals:
    void removed();

private:
    void check();

    QString m_program;
    QFileSystemWatcher m_watcher;
    bool m_removed = false;
};

} // namespace orvane
