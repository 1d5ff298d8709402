#pragma once

// A device folder of the test's own, in place of /dev for the port
// directory (MORVANE_DEV_ROOT) for as long as it lives. It holds what udev
// would make for USB serial adapters: nodes such as ttyUSB0 (here links to
// a real character device, a pseudo-terminal for instance) and the links of
// serial/by-id, relative as udev writes them. Unplugging removes the links
// the way udev does, the by-id folder with the last one.

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

class TDevRoot
{
public:
    TDevRoot()
        : m_previous(qgetenv("MORVANE_DEV_ROOT"))
    {
        qputenv("MORVANE_DEV_ROOT", QFile::encodeName(m_dir.path()));
    }
    ~TDevRoot()
    {
        if (m_previous.isEmpty())
            qunsetenv("MORVANE_DEV_ROOT");
        else
            qputenv("MORVANE_DEV_ROOT", m_previous);
    }
    TDevRoot(const TDevRoot &) = delete;
    TDevRoot &operator=(const TDevRoot &) = delete;

    QString path() const { return m_dir.path(); }
    QString node(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    QString byIdFolder() const { return m_dir.path() + QStringLiteral("/serial/by-id"); }
    QString byId(const QString &id) const { return byIdFolder() + QLatin1Char('/') + id; }

    // Plugs an adapter: the node `name` (ttyUSB0) standing for the device
    // `target`, and, when id is given, its by-id link to the node.
    bool plug(const QString &name, const QString &target, const QString &id = QString()) const
    {
        QFile::remove(node(name));
        if (!QFile::link(target, node(name)))
            return false;
        if (id.isEmpty())
            return true;
        QDir().mkpath(byIdFolder());
        QFile::remove(byId(id));
        return QFile::link(QStringLiteral("../../") + name, byId(id));
    }

    // Pulls it: the by-id link, then the node; an empty by-id folder goes too.
    void unplug(const QString &name, const QString &id = QString()) const
    {
        if (!id.isEmpty())
            QFile::remove(byId(id));
        QFile::remove(node(name));
        QDir byIdDir(byIdFolder());
        if (byIdDir.exists() && byIdDir.isEmpty()) {
            byIdDir.rmdir(byIdFolder());
            QDir().rmdir(m_dir.path() + QStringLiteral("/serial"));
        }
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};
