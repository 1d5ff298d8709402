#include "platform/TSerialLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype MostBytesRead = 128;
// Program and user names are kept to this many characters: the line this
// program writes, id, name and user, stays within what readers read.
constexpr qsizetype MostNameChars = 48;
// The largest process id Linux hands out (PID_MAX_LIMIT): four bytes that
// read as more are no binary id, and text is no binary id at all.
constexpr qint64 MostPid = 4194304;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// A name or user from the file, fit to be shown: printable ASCII, not too
// long; anything else shows as "?".
QString shownWord(const QByteArray &raw)
{
    QString word;
    for (const char c : raw.left(MostNameChars))
        word += c > ' ' && c < '\x7f' ? QLatin1Char(c) : QLatin1Char('?');
    return word;
}

// A process that has ended but whose parent has not collected it yet: it
// still answers kill(pid, 0), but holds no device. Where /proc does not
// tell, the process counts as running.
bool isZombie(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (command) state ...": the command may hold blanks and brackets.
    const QByteArray line = stat.read(512);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state == 'Z' || state == 'X';
}

bool processAlive(qint64 pid)
{
    return pid > 0 && pid <= INT_MAX && (::kill(pid_t(pid), 0) == 0 || errno == EPERM) && !isZombie(pid);
}

QString commandName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readLine(64).trimmed());
}

bool writableFolder(const QString &path)
{
    return QFileInfo(path).isDir() && ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

QString ownProgramName()
{
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QStringLiteral("morvane");
    for (QChar &c : name) {
        if (c.isSpace() || !c.isPrint())
            c = QLatin1Char('_');
    }
    return name;
}

QString userName(uid_t uid)
{
    const passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString ownUserName()
{
    return userName(::getuid());
}

// Removes the stale lock at path, read as bytes a moment ago. False only
// when the file is still there, unchanged, and cannot be removed; a file
// that another program replaced meanwhile is left to it (and read again
// by the caller's next round).
bool removeStale(const QString &path, const QByteArray &bytes)
{
    QFile again(path);
    if (!again.open(QIODevice::ReadOnly) || again.read(MostBytesRead) != bytes)
        return true;
    again.close();
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

// A lock file under any of the names that refuses the node. With
// removeStaleIn, the stale locks among the node's own names in that folder
// are deleted on the way; one that cannot be deleted refuses.
bool findRefusingLock(const QString &node, const QStringList &otherPaths, TSerialLock::Holder *holder,
                      const QString &removeStaleIn)
{
    const QStringList ownNames = TSerialLock::fileNames(node);
    const QStringList names = TSerialLock::fileNames(node, otherPaths);
    for (const QString &folder : TSerialLock::folders()) {
        for (const QString &name : names) {
            const QString path = folder + QLatin1Char('/') + name;
            QFile file(path);
            if (!file.exists())
                continue;
            QByteArray bytes;
            if (file.open(QIODevice::ReadOnly))
                bytes = file.read(MostBytesRead);
            const TLockFileContent content = TLockFileContent::parse(bytes);
            bool stale = false;
            if (content.form != TLockFileContent::Form::Unreadable && !processAlive(content.pid)) {
                // Its process is gone. Removed only where ours would go, and
                // only under the names ours takes: the other folders and
                // names are left to their own programs.
                if (removeStaleIn.isEmpty() || folder != removeStaleIn || !ownNames.contains(name)
                    || removeStale(path, bytes))
                    continue;
                stale = true;
            }
            if (holder) {
                *holder = TSerialLock::Holder();
                holder->pid = content.form == TLockFileContent::Form::Unreadable ? 0 : content.pid;
                holder->program = content.program;
                if (holder->program.isEmpty() && holder->pid != 0 && !stale)
                    holder->program = commandName(holder->pid);
                holder->file = path;
                holder->stale = stale;
                struct stat st {};
                if (stale && ::stat(QFile::encodeName(path).constData(), &st) == 0)
                    holder->owner = userName(st.st_uid);
            }
            return true;
        }
    }
    return false;
}

} // namespace

TLockFileContent TLockFileContent::parse(const QByteArray &all)
{
    TLockFileContent c;
    const QByteArray bytes = all.left(MostBytesRead);
    qsizetype i = 0;
    while (i < bytes.size() && isBlank(bytes[i]))
        ++i;
    const qsizetype digitsFrom = i;
    qint64 value = 0;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - digitsFrom < 18) {
        value = value * 10 + (bytes[i] - '0');
        ++i;
    }
    const bool digits = i > digitsFrom;
    const bool ends = i == bytes.size() || isBlank(bytes[i]) || isLineEnd(bytes[i]);
    if (digits && ends) {
        if (value <= 0)
            return c;
        c.form = Form::Ascii;
        c.pid = value;
        // The rest of the first line: the program and the user, if given.
        qsizetype lineEnd = i;
        while (lineEnd < bytes.size() && !isLineEnd(bytes[lineEnd]))
            ++lineEnd;
        const QList<QByteArray> words = bytes.mid(i, lineEnd - i).simplified().split(' ');
        if (!words.isEmpty() && !words.front().isEmpty())
            c.program = shownWord(words.at(0));
        if (words.size() > 1)
            c.user = shownWord(words.at(1));
        // Programs built on Qt write their name on the second line.
        if (c.program.isEmpty() && lineEnd < bytes.size()) {
            qsizetype next = lineEnd;
            while (next < bytes.size() && isLineEnd(bytes[next]))
                ++next;
            qsizetype nextEnd = next;
            while (nextEnd < bytes.size() && !isLineEnd(bytes[nextEnd]))
                ++nextEnd;
            const QByteArray second = bytes.mid(next, nextEnd - next).trimmed();
            if (!second.isEmpty() && !second.contains(' '))
                c.program = shownWord(second);
        }
        return c;
    }
    if (bytes.size() == 4) {
        qint32 pid = 0;
        std::memcpy(&pid, bytes.constData(), sizeof pid);
        if (pid > 0 && pid <= MostPid) {
            c.form = Form::Binary;
            c.pid = pid;
        }
    }
    return c;
}

QByteArray TLockFileContent::ownLine(qint64 pid, const QString &program, const QString &user)
{
    QByteArray line = QByteArray::number(pid).rightJustified(10, ' ');
    if (!program.isEmpty()) {
        line += ' ' + program.toUtf8();
        if (!user.isEmpty())
            line += ' ' + user.toUtf8();
    }
    return line + '\n';
}

QStringList TSerialLock::folders()
{
    const QString moved = qEnvironmentVariable("MORVANE_LOCK_DIR");
    if (!moved.isEmpty())
        return {QDir::cleanPath(moved)};
    QStringList found;
    QSet<QString> seen;
    const QString own = ownFolder();
    QStringList candidates{own};
    for (const char *dir : {"/run/lock", "/var/lock", "/var/lock/lockdev", "/var/spool/locks",
                            "/var/spool/uucp", "/etc/locks", "/tmp"})
        candidates << QString::fromLatin1(dir);
    for (const QString &dir : std::as_const(candidates)) {
        const QString canonical = QFileInfo(dir).canonicalFilePath();
        if (dir.isEmpty() || canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen.insert(canonical);
        found << dir;
    }
    return found;
}

QString TSerialLock::ownFolder()
{
    const QString moved = qEnvironmentVariable("MORVANE_LOCK_DIR");
    if (!moved.isEmpty())
        return writableFolder(moved) ? QDir::cleanPath(moved) : QString();
    for (const char *dir : {"/run/lock", "/var/lock"}) {
        const QString path = QString::fromLatin1(dir);
        if (writableFolder(path))
            return path;
    }
    return QString();
}

QStringList TSerialLock::fileNames(const QString &node)
{
    QString below = node;
    if (below.startsWith(QLatin1String("/dev/")))
        below = below.mid(5);
    const QString base = below.mid(below.lastIndexOf(QLatin1Char('/')) + 1);
    below.replace(QLatin1Char('/'), QLatin1Char('_'));
    QStringList names{QStringLiteral("LCK..") + below};
    if (base != below)
        names << QStringLiteral("LCK..") + base;
    return names;
}

QStringList TSerialLock::fileNames(const QString &node, const QStringList &otherPaths)
{
    QStringList names = fileNames(node);
    for (const QString &path : otherPaths) {
        for (const QString &name : fileNames(path)) {
            if (!names.contains(name))
                names << name;
        }
    }
    return names;
}

bool TSerialLock::findHolder(const QString &node, Holder *holder, const QStringList &otherPaths)
{
    return findRefusingLock(node, otherPaths, holder, QString());
}

bool TSerialLock::acquire(const QString &node, const QStringList &otherPaths, Holder *holder)
{
    release();
    const QString own = ownFolder();
    Holder found;
    // Twice: a stale lock removed here may be replaced by another program
    // before ours is written.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (findRefusingLock(node, otherPaths, &found, own)) {
            if (holder)
                *holder = found;
            return false;
        }
        if (own.isEmpty())
            return true;
        const QString path = own + QLatin1Char('/') + fileNames(node).front();
        const QByteArray encoded = QFile::encodeName(path);
        const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return true;   // the folder refuses us after all: no lock of ours
        }
        const QByteArray line = TLockFileContent::ownLine(::getpid(), ownProgramName(), ownUserName());
        const bool written = ::write(fd, line.constData(), size_t(line.size())) == line.size();
        // Readable by everyone whatever the umask: other programs must read it.
        ::fchmod(fd, 0644);
        ::close(fd);
        if (!written) {
            ::unlink(encoded.constData());
            return true;
        }
        m_file = path;
        return true;
    }
    // Another program took the name twice in a row: whoever holds it now.
    if (holder && !findRefusingLock(node, otherPaths, holder, QString()))
        *holder = Holder();
    return false;
}

void TSerialLock::release()
{
    if (m_file.isEmpty())
        return;
    QFile file(m_file);
    if (file.open(QIODevice::ReadOnly)) {
        const TLockFileContent content = TLockFileContent::parse(file.read(MostBytesRead));
        file.close();
        if (content.form != TLockFileContent::Form::Unreadable && content.pid == ::getpid())
            QFile::remove(m_file);
    }
    m_file.clear();
}
