#pragma once

// Lock files of other serial programs, and the processes they name: a live
// one that holds until the object goes, and the id of one that has ended.

#include <QByteArray>

#include <cstring>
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
