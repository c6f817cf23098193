#include "app/core/InstalledProgramWatch.h"

#include <QFileInfo>

namespace orvane {

InstalledProgramWatch::InstalledProgramWatch(const QString& program, QObject* parent)
    : QObject(parent)
    , m_program(program)
{
    // The folder, not the file: a replaced file is a new one that a watch on
    // the old would no longer see.
    m_watcher.addPath(QFileInfo(program).absolutePath());
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &InstalledProgramWatch::check);
}

void InstalledProgramWatch::check()
{
    if (m_removed || QFileInfo::exists(m_program))
        return;
    m_removed = true;
    emit removed();
}

} // namespace orvane
