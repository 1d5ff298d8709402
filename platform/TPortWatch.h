#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>

// Tells when what a COM name leads to may have changed: a device node, a
// link of the name's chain or the ports folder appeared, went away or got
// new permissions. Built on the file system's change notices (inotify on
// Linux): nothing is polled while nothing changes. On Windows, where a port
// is a device name and no file, the name is looked up twice a second while
// it is watched (a lookup of the system's device names, no open), and a
// port that came or went is a change.
class TPortWatch final : public QObject
{
    Q_OBJECT
public:
    explicit TPortWatch(QObject *parent = nullptr);

    // Watches the folders that decide where the name leads (see
    // TPortDirectory::watchFolders), in place of any earlier watch.
    void watch(const QString &comName);
    void stop();
    bool isWatching() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }
    QStringList folders() const { return m_watcher.directories(); }

    // Asks for one more changed() after the settle time, as if something had
    // changed: for an owner that could not act on the last one yet.
    void recheckLater();

    // A plugged device comes as a burst of changes (the node, its
    // permissions, then its links): changed() follows once the folders have
    // been quiet this long, but no later than MaxSettleMs after the first
    // change of the burst: a folder that never falls quiet (the shared
    // temporary folder can be the nearest parent of a missing path) must not
    // hold the reopen back.
    static constexpr int SettleMs = 200;
    static constexpr int MaxSettleMs = 1000;
    // The settle timer's next interval after a change, the burst's first
    // change being sinceFirstMs ago: SettleMs, cut to what is left of
    // MaxSettleMs.
    static int settleInterval(qint64 sinceFirstMs);
    // The settle timer's handler: watches the name's folders anew (the
    // chain may have gained or lost steps), then emits changed().
    void SettleTimer();

    // The name leads to a character device that this user may read and
    // write: worth an open.
    static bool deviceReady(const QString &comName);

signals:
    void changed();

private:
    void setFolders();
#ifdef Q_OS_WIN
    void poll();
    QTimer m_poll;
    bool m_wasReady = false;
#endif

    void noteChange();

    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QElapsedTimer m_burst;   // since the burst's first change; invalid between bursts
    QString m_name;
};
