#include "platform/TOpenFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

// A process that has the device open, found among the open files in /proc
// (of the processes this user may look into); another process before this
// one. 0 when none is found. The links are read, not followed: a stat of
// every open file could hang on a dead network mount.
qint64 openFileHolder(const QString &node)
{
    const QByteArray wanted = QFile::encodeName(node);
    const qint64 self = ::getpid();
    qint64 here = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &p : pids) {
        bool ok = false;
        const qint64 pid = p.toLongLong(&ok);
        if (!ok)
            continue;
        const QString fdDir = QStringLiteral("/proc/") + p + QStringLiteral("/fd");
        const QStringList fds = QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(),
                                         target, sizeof target);
            if (n != wanted.size() || wanted != QByteArrayView(target, n))
                continue;
            if (pid != self)
                return pid;
            here = pid;
            break;
        }
    }
    return here;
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
    const qint64 holder = S_ISCHR(st.st_mode) ? openFileHolder(node) : 0;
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
    f.heldHere = holder.pid != 0 && holder.pid == ::getpid();
    if (holder.pid == 0)
        f.lockFile = holder.file;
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
