#include "platform/TOpenFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

QString userName(uid_t uid)
{
    const passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const group *gr = ::getgrgid(gid);
    return gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid);
}

// The user belongs to the group by the group database, but this process
// does not carry it: the membership came after the session started.
bool joinedButNotActive(gid_t gid)
{
    if (::getegid() == gid)
        return false;
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(size_t(count), 0);
        if (::getgroups(count, groups.data()) == count) {
            for (gid_t g : groups)
                if (g == gid)
                    return false;
        }
    }
    const passwd *pw = ::getpwuid(::getuid());
    if (!pw)
        return false;
    if (pw->pw_gid == gid)
        return true;
    const QByteArray me(pw->pw_name);
    const group *gr = ::getgrgid(gid);
    if (!gr)
        return false;
    for (char **member = gr->gr_mem; member && *member; ++member)
        if (me == *member)
            return true;
    return false;
}

QString commandName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readLine().trimmed());
}

// The device is a terminal by the kernel's list of terminal drivers and
// their device numbers; where the list cannot be read, any character
// device counts as one.
bool isTerminalDevice(const QString &node)
{
    struct stat st {};
    if (::stat(QFile::encodeName(node).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly))
        return true;
    const unsigned int devMajor = major(st.st_rdev);
    const unsigned int devMinor = minor(st.st_rdev);
    // "name  /dev/path  major  first[-last]  type"
    for (const QByteArray &line : drivers.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4 || fields.at(2).toUInt() != devMajor)
            continue;
        const QList<QByteArray> range = fields.at(3).split('-');
        const unsigned int first = range.at(0).toUInt();
        const unsigned int last = range.size() > 1 ? range.at(1).toUInt() : first;
        if (devMinor >= first && devMinor <= last)
            return true;
    }
    return false;
}

// The number N of a pseudo-terminal /dev/pts/N; -1 for any other node.
int ptyIndex(const QString &node)
{
    static const QLatin1String prefix("/dev/pts/");
    if (!node.startsWith(prefix))
        return -1;
    bool ok = false;
    const int n = node.mid(prefix.size()).toInt(&ok);
    return ok && n >= 0 ? n : -1;
}

// The descriptor is the master side of pseudo-terminal index: its fdinfo
// names the index (Linux 4.13 and later).
bool isMasterOf(const QString &fdInfo, int index)
{
    QFile info(fdInfo);
    if (!info.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : info.read(4096).split('\n')) {
        if (line.startsWith("tty-index:"))
            return line.mid(10).trimmed().toInt() == index;
    }
    return false;
}

// A process that has the device open, found among the open files in /proc
// (of the processes this user may look into); another process before this
// one, which counts only when orSelf is set. 0 when none is found. A
// process that also holds the master side of the pseudo-terminal is its
// device, not a user of the line. The links are read, not followed: a stat
// of every open file could hang on a dead network mount.
qint64 openFileHolder(const QString &node, bool orSelf)
{
    const QByteArray wanted = QFile::encodeName(node);
    const int pty = ptyIndex(node);
    const qint64 self = ::getpid();
    qint64 here = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &p : pids) {
        bool ok = false;
        const qint64 pid = p.toLongLong(&ok);
        if (!ok)
            continue;
        const QString procDir = QStringLiteral("/proc/") + p;
        const QStringList fds = QDir(procDir + QStringLiteral("/fd"))
                                    .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        bool holds = false;
        bool master = false;
        for (const QString &fd : fds) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(procDir + QStringLiteral("/fd/") + fd).constData(),
                                         target, sizeof target);
            if (n <= 0)
                continue;
            const QByteArrayView link(target, n);
            if (link == wanted)
                holds = true;
            else if (pty >= 0 && (link == "/dev/ptmx" || link == "/dev/pts/ptmx")
                     && isMasterOf(procDir + QStringLiteral("/fdinfo/") + fd, pty))
                master = true;
        }
        if (!holds || master)
            continue;
        if (pid != self)
            return pid;
        here = pid;
    }
    return orSelf ? here : 0;
}

// The path as one word of a shell command: quoted when it holds anything
// but the characters of ordinary file names.
QString shellWord(const QString &path)
{
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789/._-+:,@%");
    if (!path.isEmpty() && std::all_of(path.cbegin(), path.cend(), [](QChar c) { return plain.contains(c); }))
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

TOpenFailure diagnoseOpenFailure(const QString &port, const QString &node, bool libraryBusy,
                                 const QString &libraryText)
{
    TOpenFailure f;
    f.port = port;
    f.node = node;
    const QByteArray path = QFile::encodeName(node);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        f.kind = TOpenFailure::Kind::NotConnected;
        return f;
    }
    // access() asks with the real user and groups, and honours access
    // control lists: what the open itself was up against.
    if (::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        f.kind = TOpenFailure::Kind::PermissionDenied;
        f.owner = userName(st.st_uid);
        f.group = groupName(st.st_gid);
        f.groupMayUse = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        f.joinedNotActive = f.groupMayUse && joinedButNotActive(st.st_gid);
        return f;
    }
    TSerialLock::Holder locked;
    if (TSerialLock::findHolder(node, &locked))
        return lockedFailure(port, node, locked);
    const qint64 holder = S_ISCHR(st.st_mode) ? openFileHolder(node, true) : 0;
    if (holder != 0) {
        f.kind = TOpenFailure::Kind::Busy;
        f.holderPid = holder;
        f.heldHere = holder == ::getpid();
        f.holderName = commandName(holder);
        return f;
    }
    f.kind = libraryBusy ? TOpenFailure::Kind::Busy : TOpenFailure::Kind::Refused;
    f.detail = libraryText;
    return f;
}

TOpenFailure lockedFailure(const QString &port, const QString &node, const TSerialLock::Holder &holder)
{
    TOpenFailure f;
    f.kind = TOpenFailure::Kind::Busy;
    f.port = port;
    f.node = node;
    f.holderPid = holder.pid;
    f.holderName = holder.program;
    f.heldHere = holder.pid != 0 && holder.pid == ::getpid() && !holder.stale;
    f.staleLock = holder.stale;
    f.lockOwner = holder.owner;
    if (holder.pid == 0 || holder.stale)
        f.lockFile = holder.file;
    return f;
}

TOpenFailure openElsewhere(const QString &port, const QString &node)
{
    TOpenFailure f;
    // Whoever has a device open that is no serial line (/dev/null) uses no
    // port: the open itself tells it is none.
    if (!isTerminalDevice(node))
        return f;
    const qint64 holder = openFileHolder(node, false);
    if (holder == 0)
        return f;
    f.kind = TOpenFailure::Kind::Busy;
    f.port = port;
    f.node = node;
    f.holderPid = holder;
    f.holderName = commandName(holder);
    return f;
}

QString TOpenFailure::text() const
{
    switch (kind) {
    case Kind::None:
        return QString();
    case Kind::NoSuchName:
        return QStringLiteral("%1 is no port name; the names are COM1 to COM255.").arg(port);
    case Kind::NotConnected:
        if (node.isEmpty())
            return QStringLiteral("%1: the device is not connected.").arg(port);
        return QStringLiteral("%1: the device is not connected (%2 is missing).").arg(port, node);
    case Kind::Unassigned:
        return QStringLiteral("%1: no device has this name; give it one with a link in the ports folder.")
            .arg(port);
    case Kind::LinkLoop:
        return QStringLiteral("%1: the links of %2 lead round in a circle; point it at a device.")
            .arg(port, node);
    case Kind::NotSerial:
        return QStringLiteral("%1: %2 is no serial device.").arg(port, node);
    case Kind::PermissionDenied:
        if (joinedNotActive)
            return QStringLiteral("%1: permission denied on %2. You are in the group %3, but this "
                                  "session started before you joined it: log out and in again.")
                .arg(port, node, group);
        if (groupMayUse)
            return QStringLiteral("%1: permission denied on %2, which belongs to the group %3. Join "
                                  "the group (sudo usermod -aG %3 $USER), then log out and in again.")
                .arg(port, node, group);
        return QStringLiteral("%1: permission denied on %2 (owner %3, group %4); ask the "
                              "administrator for read and write access.")
            .arg(port, node, owner, group);
    case Kind::Busy:
        if (staleLock) {
            const QString what = holderName.isEmpty()
                ? QStringLiteral("process %1").arg(holderPid)
                : QStringLiteral("%1 (process %2)").arg(holderName).arg(holderPid);
            return QStringLiteral("%1: the port has a stale lock of %2, left by user %3; remove it with "
                                  "sudo rm %4")
                .arg(port, what, lockOwner, shellWord(lockFile));
        }
        if (heldHere)
            return QStringLiteral("%1: the device is open in Morvane already, under another name.").arg(port);
        if (holderPid != 0) {
            const QString who = holderName.isEmpty()
                ? QStringLiteral("process %1").arg(holderPid)
                : QStringLiteral("%1 (process %2)").arg(holderName).arg(holderPid);
            return QStringLiteral("%1: the port is in use by %2; close that program and try again.")
                .arg(port, who);
        }
        if (!lockFile.isEmpty())
            return QStringLiteral("%1: the port is locked by %2, which names no program; remove that file "
                                  "if no program uses the port.")
                .arg(port, lockFile);
        return QStringLiteral("%1: the port is in use by another program; close it and try again.").arg(port);
    case Kind::Refused:
        return QStringLiteral("%1: %2").arg(port, detail);
    }
    return QString();
}
