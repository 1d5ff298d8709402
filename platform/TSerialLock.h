#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a serial lock file says. Serial programs on Linux share one
// convention: a file LCK..<device> in /run/lock (formerly /var/lock) holds
// the process id of the program that has the port, in ASCII decimal and a
// newline. The book says ten characters, right-aligned ("      4242\n");
// in practice the width varies, some programs add their name and user on
// the same line ("4242 minicom jane"), programs built on Qt put their name
// on the second line, and old programs wrote the id as four binary bytes.
struct TLockFileContent
{
    enum class Form {
        Unreadable,   // empty, or nothing that names a process
        Ascii,
        Binary,       // four bytes, the id in this machine's byte order
    };
    Form form = Form::Unreadable;
    qint64 pid = 0;       // above 0 unless the form is Unreadable
    QString program;      // the program's name where the file gives it
    QString user;         // the user where the file gives it

    // Reads the first 128 bytes at most; a file longer than that is read by
    // its start, as other programs do.
    static TLockFileContent parse(const QByteArray &bytes);

    // The form this program writes: the id ten characters wide, then its
    // name and the user, on one line.
    static QByteArray ownLine(qint64 pid, const QString &program, const QString &user);
};

// The lock of one serial port, taken before the device is opened and given
// back when it is closed, so that other serial programs and a second
// Morvane see the port as taken, and so that we leave theirs alone.
//
// A lock file whose process is alive (it answers kill(pid, 0), or exists
// under another user) refuses the port. Only the lock of a process that is
// gone is stale: it is removed from the folder where ours would go, and
// ignored elsewhere. A file that names no process refuses the port as well:
// it may be one being written at this moment, and only the user can tell a
// broken one.
//
// Lock files are looked for under both names in use: the node's path below
// /dev with "/" as "_" (LCK..ttyUSB0, LCK..pts_5), and its last part
// (LCK..5, as cu names a pseudo-terminal's lock).
//
// The lock folder is /run/lock (/var/lock where there is no /run/lock);
// other programs' locks are also honoured in the older places they may
// use. Where no lock folder can be written, the port is opened without a
// lock of ours. Tests put a folder of their own in place of all of these
// with the environment variable MORVANE_LOCK_DIR; users never set it.
class TSerialLock
{
public:
    // Who holds a port.
    struct Holder
    {
        qint64 pid = 0;       // 0 when the lock file names no process
        QString program;      // from the lock file, else from /proc
        QString file;         // the lock file that refuses the port
    };

    TSerialLock() = default;
    ~TSerialLock() { release(); }
    TSerialLock(const TSerialLock &) = delete;
    TSerialLock &operator=(const TSerialLock &) = delete;

    // Takes the lock for the device node (links resolved). False when a
    // live process, or a file that names none, holds it: *holder says who.
    // True also when no lock folder can be written: then nothing is held.
    bool acquire(const QString &node, Holder *holder = nullptr);
    // Removes our lock file, if it is still ours.
    void release();
    // Our lock file while the lock is held; empty otherwise.
    QString file() const { return m_file; }

    // A lock that refuses the node now, without taking anything.
    static bool findHolder(const QString &node, Holder *holder);

    // Where our lock goes; empty when no folder can be written.
    static QString ownFolder();
    // Where locks are looked for, ownFolder() first.
    static QStringList folders();
    // LCK..ttyUSB0; for a pseudo-terminal LCK..pts_5 and LCK..5. The first
    // is the name this program writes.
    static QStringList fileNames(const QString &node);

private:
    QString m_file;
};
