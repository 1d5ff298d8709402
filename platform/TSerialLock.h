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
// under another user, and is no zombie) refuses the port. Only the lock of
// a process that is gone is stale: under the node's own names it is
// removed from the folder where ours would go, since ours takes its place;
// one that cannot be removed (another user's, in a sticky folder) refuses
// the port and is named as stale. Stale locks under other names, and in
// other folders, are left alone. A file that names no process refuses the
// port as well: it may be one being written at this moment, and only the
// user can tell a broken one.
//
// Lock files are looked for under both names in use: the node's path below
// /dev with "/" as "_" (LCK..ttyUSB0, LCK..pts_5), and its last part
// (LCK..5, as cu names a pseudo-terminal's lock); and so for every other
// path the caller knows to lead to the node: a program given a link
// (minicom -D /dev/serial/by-id/usb-..., cu -l /dev/modem) names its lock
// after the link.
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
        QString file;         // the lock file that refuses the port; empty
                              // when another program kept replacing it
        bool stale = false;   // pid has ended, but the file could not be removed
        QString owner;        // stale: the user the file belongs to
    };

    TSerialLock() = default;
    ~TSerialLock() { release(); }
    TSerialLock(const TSerialLock &) = delete;
    TSerialLock &operator=(const TSerialLock &) = delete;

    // Takes the lock for the device node (links resolved). False when a
    // live process, a file that names none, or a stale lock that cannot be
    // removed holds it: *holder says who. True also when no lock folder can
    // be written: then nothing is held. otherPaths: further paths that lead
    // to the node, whose locks refuse it as well.
    bool acquire(const QString &node, Holder *holder = nullptr) { return acquire(node, {}, holder); }
    bool acquire(const QString &node, const QStringList &otherPaths, Holder *holder = nullptr);
    // Removes our lock file, if it is still ours.
    void release();
    // Our lock file while the lock is held; empty otherwise.
    QString file() const { return m_file; }

    // A lock that refuses the node now, without taking or removing anything.
    static bool findHolder(const QString &node, Holder *holder, const QStringList &otherPaths = {});

    // Where our lock goes; empty when no folder can be written.
    static QString ownFolder();
    // Where locks are looked for, ownFolder() first.
    static QStringList folders();
    // LCK..ttyUSB0; for a pseudo-terminal LCK..pts_5 and LCK..5. The first
    // is the name this program writes.
    static QStringList fileNames(const QString &node);
    // The names of the node's locks, then those of the other paths, each once.
    static QStringList fileNames(const QString &node, const QStringList &otherPaths);

private:
    QString m_file;
};
