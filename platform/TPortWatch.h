#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// Tells when what a COM name leads to may have changed: a device node, a
// link of the name's chain or the ports folder appeared, went away or got
// new permissions. Built on the file system's change notices (inotify on
// Linux): nothing is polled while nothing changes.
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
    // been quiet this long.
    static constexpr int SettleMs = 200;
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

    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QString m_name;
};
