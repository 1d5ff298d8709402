/*
 * Signals that the device behind a COM name may have come or gone, by watching the folders
 * TPortDirectory lists for it. Folder changes and recheckLater() feed one single-shot timer, which
 * merges a burst into one changed(). That signal carries no verdict; deviceReady() looks the name
 * up afresh.
 */
#include "platform/TPortWatch.h"

#include "platform/TPortDirectory.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

TPortWatch::TPortWatch(QObject *parent)
    : QObject(parent)
{
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &TPortWatch::SettleTimer);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (isWatching())
            noteChange();
    });
}

int TPortWatch::settleInterval(qint64 sinceFirstMs)
{
    // The time left until MaxSettleMs caps the wait: 10 ms before that limit it is at most 10 ms,
    // past it 0, so steady changes cannot postpone the signal forever.
    return int(qBound(qint64(0), qint64(MaxSettleMs) - sinceFirstMs, qint64(SettleMs)));
}

void TPortWatch::noteChange()
{
    if (!m_settle.isActive() || !m_burst.isValid())
        m_burst.start();
    m_settle.start(settleInterval(m_burst.elapsed()));
}

void TPortWatch::watch(const QString &comName)
{
    m_name = comName;
    setFolders();
}

void TPortWatch::stop()
{
    m_name.clear();
    m_settle.stop();
    m_burst.invalidate();
    const QStringList watched = m_watcher.directories();
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
}

void TPortWatch::recheckLater()
{
    if (isWatching())
        noteChange();
}

void TPortWatch::SettleTimer()
{
    m_burst.invalidate();
    if (!isWatching())
        return;
    // Folders created or removed meanwhile can alter the list, so it is renewed before listeners
    // run.
    setFolders();
    emit changed();
}

void TPortWatch::setFolders()
{
    const auto notIn = [](const QStringList &from, const QStringList &other) {
        QStringList rest;
        for (const QString &folder : from) {
            if (!other.contains(folder))
                rest << folder;
        }
        return rest;
    };
    const QStringList wanted = TPortDirectory::watchFolders(m_name);
    const QStringList watched = m_watcher.directories();
    // Folders in both lists are left alone and stay watched without a gap.
    if (const QStringList gone = notIn(watched, wanted); !gone.isEmpty())
        m_watcher.removePaths(gone);
    if (const QStringList added = notIn(wanted, watched); !added.isEmpty())
        m_watcher.addPaths(added);
}

bool TPortWatch::deviceReady(const QString &comName)
{
    const QString node = TPortDirectory::devicePath(comName);
    if (node.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(node);
    struct stat st {};
    // A node can exist before its permissions allow use; access() tests them without opening the
    // port.
    return ::stat(path.constData(), &st) == 0 && S_ISCHR(st.st_mode)
        && ::access(path.constData(), R_OK | W_OK) == 0;
}
