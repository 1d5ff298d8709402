#pragma once

// Lock files of other serial programs, and the processes they name: a live
// one that holds until the object goes, the id of one that has ended, and
// one that has ended but is not collected yet (a zombie). And a child that
// runs as another user, for locks that user may not remove.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// A process that lives until the object goes.
class TLiveProcess
{
public:
    TLiveProcess()
    {
        int release[2];
        if (::pipe(release) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(release[1]);
            char any;
            (void)!::read(release[0], &any, 1);
            ::_exit(0);
        }
        ::close(release[0]);
        m_release = release[1];
    }
    ~TLiveProcess()
    {
        ::close(m_release);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    TLiveProcess(const TLiveProcess &) = delete;
    TLiveProcess &operator=(const TLiveProcess &) = delete;
    qint64 pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

// The id of a process that has ended.
inline qint64 deadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A child that has ended and that nobody has collected yet: it still
// answers kill(pid, 0), but holds nothing. Collected when the object goes.
class TZombieProcess
{
public:
    TZombieProcess()
    {
        m_pid = ::fork();
        if (m_pid == 0)
            ::_exit(0);
        // Until it has ended, leaving it uncollected.
        siginfo_t info {};
        if (m_pid > 0)
            ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT);
    }
    ~TZombieProcess()
    {
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    TZombieProcess(const TZombieProcess &) = delete;
    TZombieProcess &operator=(const TZombieProcess &) = delete;
    qint64 pid() const { return m_pid; }
    bool isZombie() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    }

private:
    pid_t m_pid = -1;
};

// Runs work in a child process as the user, with no supplementary groups,
// and returns what it returned ("could not become the user" when the child
// could not give up root).
inline QByteArray runAsUser(const passwd *user, const std::function<QByteArray()> &work)
{
    int out[2];
    if (!user || ::pipe(out) != 0)
        return QByteArray();
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        QByteArray result = "could not become the user";
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::getuid() != 0)
            result = work();
        (void)!::write(out[1], result.constData(), size_t(result.size()));
        ::_exit(0);
    }
    ::close(out[1]);
    QByteArray got;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, qsizetype(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return got;
}

inline QByteArray binaryPid(qint64 pid)
{
    const qint32 value = qint32(pid);
    QByteArray bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// The lock file's content in the form a program writes, for the process id.
inline QByteArray lockOfForm(const QByteArray &form, qint64 pid)
{
    const QByteArray id = QByteArray::number(pid);
    if (form == "hdb")         // the book: ten wide (minicom 2.8, cu)
        return id.rightJustified(10, ' ') + '\n';
    if (form == "named")       // name and user on the line (minicom 2.7)
        return id.rightJustified(10, ' ') + " minicom jane\n";
    if (form == "bare")        // a script: the id alone
        return id + '\n';
    if (form == "qt")          // QLockFile: id, name, host, ...
        return id + "\nterminal\nhost\n";
    if (form == "binary")      // old programs: four bytes
        return binaryPid(pid);
    return QByteArray();
}
