// Why a port could not be opened: the reason line after "COMn Open Error!",
// for each kind of failure, found on real pseudo-terminals, real processes
// that hold a port (by our lock, by another program's lock file of every
// form and under every name of the device, by flock, by a plain open),
// stale locks (of another user, of a zombie), and a user who may not open
// it.

#include "TDevRoot.h"
#include "TLockFiles.h"
#include "TPtyPair.h"
#include "TTestRig.h"

#include "app/TFrmMainRSServ.h"
#include "platform/TComm.h"
#include "platform/TOpenFailure.h"
#include "platform/TPortDirectory.h"
#include "platform/TStderrLog.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"

#include <QPlainTextEdit>
#include <QStatusBar>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(TOpenFailure)

namespace {

// Closes every descriptor from 3 up but those given.
void closeAllBut(std::initializer_list<int> keep)
{
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end())
            ::close(fd);
    }
}

// A child process that holds the port open until the test lets it go:
// through the serial component (which takes the lock file), with a plain
// open of the node as many programs do (and none of the descriptors a
// fork passes on: a program started from a shell holds no pseudo-terminal
// master), with an flock() on it as picocom does, or as the device at the
// pseudo-terminal's other end that keeps the node open as well (the
// simulator does, so that the line never hangs up).
class THolder
{
public:
    enum class How { Component, PlainOpen, Flock, OtherEnd };

    THolder(How how, const QString &comName)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char ok = '0';
            TComm comm;
            if (how == How::Component) {
                comm.SetDeviceName(comName);
                try {
                    comm.Open();
                    ok = '1';
                } catch (const ECommError &) {
                }
            } else {
                if (how != How::OtherEnd)
                    closeAllBut({ready[1], release[0]});
                const QByteArray node = QFile::encodeName(TPortDirectory::devicePath(comName));
                const int fd = ::open(node.constData(), O_RDWR | O_NOCTTY);
                ok = fd >= 0 && (how != How::Flock || ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            }
            (void)!::write(ready[1], &ok, 1);
            char any;
            (void)!::read(release[0], &any, 1);   // until the test closes its end
            comm.Close();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char ok = '0';
        m_holding = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~THolder()
    {
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    THolder(const THolder &) = delete;
    THolder &operator=(const THolder &) = delete;

    bool holding() const { return m_holding; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

// The reason line of a port that another program has open.
QString inUseReason(const QString &port, const QString &program, qint64 pid)
{
    return QStringLiteral("%1: the port is in use by %2 (process %3); close that program and try again.")
        .arg(port, program)
        .arg(pid);
}

QByteArray runAsNobody(const std::function<QByteArray()> &work)
{
    return runAsUser(::getpwnam("nobody"), work);
}

QByteArray fileContent(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

} // namespace

Q_DECLARE_METATYPE(THolder::How)

class tst_PtyOpenErrors : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void reasonTexts_data();
    void reasonTexts();
    void reasonLineFollowsTheOpenError_data();
    void reasonLineFollowsTheOpenError();
    void portHeldByAnotherProcessNamesIt();
    void otherProgramsLockFiles_data();
    void otherProgramsLockFiles();
    void programWithoutLockFileRefusesTheOpen_data();
    void programWithoutLockFileRefusesTheOpen();
    void otherEndOfAPseudoTerminalHoldsNothing();
    void holderWithoutLockFileIsFoundInProc();
    void permissionDeniedNamesTheNodeAndTheGroup();
    void locksUnderEveryNameOfThePort_data();
    void locksUnderEveryNameOfThePort();
    void staleLockOfAnotherUserIsNamedWithItsRemedy();
    void zombieHolderLeavesThePortFree();

private:
    std::unique_ptr<TTestRig> m_rig;
    std::unique_ptr<TDevRoot> m_dev;
    std::unique_ptr<TPtyPair> m_device;
};

void tst_PtyOpenErrors::init()
{
    m_rig = std::make_unique<TTestRig>();
    m_dev = std::make_unique<TDevRoot>();
    m_device = std::make_unique<TPtyPair>();
    QVERIFY(m_device->isValid());
}

void tst_PtyOpenErrors::cleanup()
{
    m_rig.reset();
    m_device.reset();
    m_dev.reset();
}

void tst_PtyOpenErrors::reasonTexts_data()
{
    using Kind = TOpenFailure::Kind;
    QTest::addColumn<TOpenFailure>("failure");
    QTest::addColumn<QString>("text");

    const auto make = [](Kind kind, const char *node) {
        TOpenFailure f;
        f.kind = kind;
        f.port = QStringLiteral("COM33");
        f.node = QString::fromLatin1(node);
        return f;
    };
    QTest::newRow("none") << make(Kind::None, "") << QString();
    TOpenFailure name = make(Kind::NoSuchName, "");
    name.port = QStringLiteral("LPT1");
    QTest::newRow("no port name") << name << QStringLiteral("LPT1 is no port name; the names are COM1 to COM255.");
    QTest::newRow("not connected")
        << make(Kind::NotConnected, "/dev/serial/by-id/usb-FTDI_A1")
        << QStringLiteral("COM33: the device is not connected (/dev/serial/by-id/usb-FTDI_A1 is missing).");
    QTest::newRow("not connected, nothing to name")
        << make(Kind::NotConnected, "") << QStringLiteral("COM33: the device is not connected.");
    QTest::newRow("unassigned") << make(Kind::Unassigned, "")
                                << QStringLiteral("COM33: no device has this name; give it one with a link "
                                                  "in the ports folder.");
    QTest::newRow("not serial") << make(Kind::NotSerial, "/home/u/file")
                                << QStringLiteral("COM33: /home/u/file is no serial device.");

    TOpenFailure join = make(Kind::PermissionDenied, "/dev/ttyUSB0");
    join.owner = QStringLiteral("root");
    join.group = QStringLiteral("dialout");
    join.groupMayUse = true;
    QTest::newRow("permission: join the group")
        << join << QStringLiteral("COM33: permission denied on /dev/ttyUSB0, which belongs to the group "
                                  "dialout. Join the group (sudo usermod -aG dialout $USER), then log out "
                                  "and in again.");
    TOpenFailure relog = join;
    relog.joinedNotActive = true;
    QTest::newRow("permission: joined, session older")
        << relog << QStringLiteral("COM33: permission denied on /dev/ttyUSB0. You are in the group dialout, "
                                   "but this session started before you joined it: log out and in again.");
    TOpenFailure admin = join;
    admin.groupMayUse = false;
    admin.group = QStringLiteral("tty");
    QTest::newRow("permission: no group to join")
        << admin << QStringLiteral("COM33: permission denied on /dev/ttyUSB0 (owner root, group tty); ask "
                                   "the administrator for read and write access.");

    TOpenFailure busy = make(Kind::Busy, "/dev/ttyUSB0");
    busy.holderPid = 4242;
    busy.holderName = QStringLiteral("minicom");
    QTest::newRow("busy, holder named")
        << busy << QStringLiteral("COM33: the port is in use by minicom (process 4242); close that program "
                                  "and try again.");
    busy.holderName.clear();
    QTest::newRow("busy, holder without name")
        << busy << QStringLiteral("COM33: the port is in use by process 4242; close that program and try again.");
    busy.holderPid = 0;
    QTest::newRow("busy, holder unknown")
        << busy << QStringLiteral("COM33: the port is in use by another program; close it and try again.");
    busy.heldHere = true;
    QTest::newRow("busy here")
        << busy << QStringLiteral("COM33: the device is open in Morvane already, under another name.");
    TOpenFailure stale = make(Kind::Busy, "/dev/ttyUSB0");
    stale.staleLock = true;
    stale.holderPid = 4242;
    stale.holderName = QStringLiteral("minicom");
    stale.lockOwner = QStringLiteral("root");
    stale.lockFile = QStringLiteral("/run/lock/LCK..ttyUSB0");
    QTest::newRow("stale lock of another user")
        << stale << QStringLiteral("COM33: the port has a stale lock of minicom (process 4242), left by user root; "
                                   "remove it with sudo rm /run/lock/LCK..ttyUSB0");
    stale.holderName.clear();
    stale.lockOwner = QStringLiteral("uucp");
    stale.lockFile = QStringLiteral("/run/lock/LCK..my modem's");
    QTest::newRow("stale lock, no program, a name to quote")
        << stale << QStringLiteral("COM33: the port has a stale lock of process 4242, left by user uucp; remove "
                                   "it with sudo rm '/run/lock/LCK..my modem'\\''s'");
    TOpenFailure refused = make(Kind::Refused, "/dev/ttyUSB0");
    refused.detail = QStringLiteral("Unsupported operation");
    QTest::newRow("refused") << refused << QStringLiteral("COM33: Unsupported operation");
}

void tst_PtyOpenErrors::reasonTexts()
{
    QFETCH(TOpenFailure, failure);
    QFETCH(QString, text);
    QCOMPARE(failure.text(), text);
}

void tst_PtyOpenErrors::reasonLineFollowsTheOpenError_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");   // "@dev" stands for the device folder, "@cfg" for the settings folder

    QTest::newRow("pinned, by-id link gone")
        << QStringLiteral("COM33") << QStringLiteral("pin-gone")
        << QStringLiteral("COM33: the device is not connected (@dev/serial/by-id/usb-gone is missing).");
    QTest::newRow("automatic node missing")
        << QStringLiteral("COM34") << QStringLiteral("none")
        << QStringLiteral("COM34: the device is not connected (@dev/ttyUSB1 is missing).");
    QTest::newRow("no device under a link-only name")
        << QStringLiteral("COM200") << QStringLiteral("none")
        << QStringLiteral("COM200: no device has this name; give it one with a link in the ports folder.");
    QTest::newRow("link to a plain file")
        << QStringLiteral("COM201") << QStringLiteral("file")
        << QStringLiteral("COM201: @cfg/plain is no serial device.");
    // A character device that is no terminal is not "in use" by whoever
    // happens to have it open.
    QTest::newRow("link to /dev/null")
        << QStringLiteral("COM202") << QStringLiteral("null")
        << QStringLiteral("COM202: /dev/null is no serial device.");
    QTest::newRow("links in a circle")
        << QStringLiteral("COM211") << QStringLiteral("loop")
        << QStringLiteral("COM211: the links of @cfg/Nuvreth/ports/COM211 lead round in a circle; point it at "
                          "a device.");
    QTest::newRow("no port name")
        << QStringLiteral("COM0") << QStringLiteral("none")
        << QStringLiteral("COM0 is no port name; the names are COM1 to COM255.");
}

void tst_PtyOpenErrors::reasonLineFollowsTheOpenError()
{
    QFETCH(QString, port);
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    // Another adapter has ttyUSB0, the node COM33 would have by number.
    QVERIFY(m_dev->plug(QStringLiteral("ttyUSB0"), m_device->slavePath()));
    if (setup == QLatin1String("pin-gone"))
        QVERIFY(m_rig->config.linkPort(port, m_dev->byId(QStringLiteral("usb-gone"))));
    if (setup == QLatin1String("file")) {
        QFile plain(m_rig->config.path() + QStringLiteral("/plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        QVERIFY(m_rig->config.linkPort(port, plain.fileName()));
    }
    if (setup == QLatin1String("null"))
        QVERIFY(m_rig->config.linkPort(port, QStringLiteral("/dev/null")));
    if (setup == QLatin1String("loop")) {
        const QString folder = m_rig->config.path() + QStringLiteral("/Nuvreth/ports");
        QVERIFY(m_rig->config.linkPort(port, folder + QStringLiteral("/hop")));
        QVERIFY(QFile::link(folder + QLatin1Char('/') + port, folder + QStringLiteral("/hop")));
    }
    reason.replace(QStringLiteral("@dev"), m_dev->path());
    reason.replace(QStringLiteral("@cfg"), m_rig->config.path());

    DistForm->DeviceOnline = true;
    QVERIFY(!RSForm->OpenPort(port));
    QVERIFY(!RSForm->Comm->IsOpen());   // and nothing else was opened in its place
    QVERIFY(!DistForm->DeviceOnline);
    QCOMPARE(rsLog(), (QStringList{port + QStringLiteral(" Open Error!"), reason}));
    QCOMPARE(FrmMainRSServ->StatusBar1->toolTip(), reason);
    QCOMPARE(RSForm->DeviceName(), port);
}

void tst_PtyOpenErrors::portHeldByAnotherProcessNamesIt()
{
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    const THolder holder(THolder::How::Component, QStringLiteral("COM7"));
    QVERIFY(holder.holding());

    QVERIFY(!RSForm->OpenPort(QStringLiteral("COM7")));
    const TOpenFailure &failure = RSForm->Comm->LastOpenFailure();
    QCOMPARE(failure.kind, TOpenFailure::Kind::Busy);
    QCOMPARE(failure.holderPid, qint64(holder.pid()));
    QVERIFY(!failure.heldHere);
    // The command name is the test program's, cut to what /proc keeps.
    QVERIFY(!failure.holderName.isEmpty());
    QVERIFY(QCoreApplication::applicationName().startsWith(failure.holderName));
    QCOMPARE(rsLog(), (QStringList{QStringLiteral("COM7 Open Error!"),
                                   inUseReason(QStringLiteral("COM7"), failure.holderName, holder.pid())}));
}

void tst_PtyOpenErrors::otherProgramsLockFiles_data()
{
    QTest::addColumn<QByteArray>("form");   // see lockOfForm
    QTest::addColumn<bool>("cuName");        // named as cu names a pty's lock
    QTest::addColumn<bool>("alive");
    QTest::addColumn<QString>("program");    // the name in the reason; empty: the holder's name in /proc

    QTest::newRow("ten wide, live") << QByteArray("hdb") << false << true << QString();
    QTest::newRow("ten wide, dead") << QByteArray("hdb") << false << false << QString();
    QTest::newRow("name and user, live") << QByteArray("named") << false << true << QStringLiteral("minicom");
    QTest::newRow("name and user, dead") << QByteArray("named") << false << false << QString();
    QTest::newRow("bare id, live") << QByteArray("bare") << false << true << QString();
    QTest::newRow("binary, live") << QByteArray("binary") << false << true << QString();
    QTest::newRow("binary, dead") << QByteArray("binary") << false << false << QString();
    QTest::newRow("cu's name, live") << QByteArray("hdb") << true << true << QString();
}

void tst_PtyOpenErrors::otherProgramsLockFiles()
{
    QFETCH(QByteArray, form);
    QFETCH(bool, cuName);
    QFETCH(bool, alive);
    QFETCH(QString, program);

    const QString node = m_device->slavePath();
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), node));
    const QStringList names = TSerialLock::fileNames(node);
    const QString lockFile = m_rig->config.lockFolder() + QLatin1Char('/') + (cuName ? names.last() : names.first());
    const QString ownLock = m_rig->config.lockFolder() + QLatin1Char('/') + names.first();
    TLiveProcess live;
    const qint64 pid = alive ? live.pid() : deadPid();
    const QByteArray content = lockOfForm(form, pid);
    QVERIFY(writeFile(lockFile, content));

    if (alive) {
        QVERIFY(!RSForm->OpenPort(QStringLiteral("COM7")));
        QVERIFY(!RSForm->Comm->IsOpen());
        const TOpenFailure &failure = RSForm->Comm->LastOpenFailure();
        QCOMPARE(failure.kind, TOpenFailure::Kind::Busy);
        QCOMPARE(failure.holderPid, pid);
        if (program.isEmpty())
            QVERIFY2(QCoreApplication::applicationName().startsWith(failure.holderName),
                     qPrintable(failure.holderName));
        else
            QCOMPARE(failure.holderName, program);
        QCOMPARE(rsLog(), (QStringList{QStringLiteral("COM7 Open Error!"),
                                       inUseReason(QStringLiteral("COM7"), failure.holderName, pid)}));
        // Their lock stays as it was.
        QCOMPARE(fileContent(lockFile), content);
        return;
    }
    // The process is gone: its lock is stale, and ours takes its place.
    QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
    QVERIFY(RSForm->Comm->IsOpen());
    const TLockFileContent ours = TLockFileContent::parse(fileContent(ownLock));
    QCOMPARE(ours.form, TLockFileContent::Form::Ascii);
    QCOMPARE(ours.pid, qint64(::getpid()));
    RSForm->ClosePort();
    QVERIFY(!QFile::exists(ownLock));
}

void tst_PtyOpenErrors::programWithoutLockFileRefusesTheOpen_data()
{
    QTest::addColumn<THolder::How>("how");
    QTest::newRow("flock, as picocom") << THolder::How::Flock;
    // minicom run by root, whom the terminal's exclusive mode does not stop.
    QTest::newRow("a plain open") << THolder::How::PlainOpen;
}

void tst_PtyOpenErrors::programWithoutLockFileRefusesTheOpen()
{
    QFETCH(THolder::How, how);
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    {
        const THolder holder(how, QStringLiteral("COM7"));
        QVERIFY(holder.holding());
        QVERIFY(!RSForm->OpenPort(QStringLiteral("COM7")));
        const TOpenFailure &failure = RSForm->Comm->LastOpenFailure();
        QCOMPARE(failure.kind, TOpenFailure::Kind::Busy);
        QCOMPARE(failure.holderPid, qint64(holder.pid()));
        QVERIFY(QCoreApplication::applicationName().startsWith(failure.holderName));
        const QString reason = inUseReason(QStringLiteral("COM7"), failure.holderName, holder.pid());
        QCOMPARE(rsLog(), (QStringList{QStringLiteral("COM7 Open Error!"), reason}));
        QCOMPARE(FrmMainRSServ->StatusBar1->toolTip(), reason);
        // No lock file of ours is left behind by the refused open.
        QVERIFY(QDir(m_rig->config.lockFolder()).isEmpty());
    }
    // Released: the port opens.
    QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
}

void tst_PtyOpenErrors::otherEndOfAPseudoTerminalHoldsNothing()
{
    // The device at a pseudo-terminal's other end (the simulator) keeps the
    // node open too, so that the line never hangs up: it uses no port.
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    const THolder device(THolder::How::OtherEnd, QStringLiteral("COM7"));
    QVERIFY(device.holding());
    QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
}

void tst_PtyOpenErrors::holderWithoutLockFileIsFoundInProc()
{
    const QString node = m_device->slavePath();
    const auto diagnose = [&] {
        return diagnoseOpenFailure(QStringLiteral("COM7"), node, true, QStringLiteral("Permission error"));
    };
    // Nobody holds it: the library's word stands, with no one to name.
    TOpenFailure nobody = diagnose();
    QCOMPARE(nobody.kind, TOpenFailure::Kind::Busy);
    QCOMPARE(nobody.holderPid, qint64(0));
    const TOpenFailure other =
        diagnoseOpenFailure(QStringLiteral("COM7"), node, false, QStringLiteral("Unsupported operation"));
    QCOMPARE(other.kind, TOpenFailure::Kind::Refused);
    QCOMPARE(other.text(), QStringLiteral("COM7: Unsupported operation"));

    // A program that opens the terminal without a lock file, as many do.
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), node));
    TOpenFailure held;
    pid_t holderPid = 0;
    {
        const THolder holder(THolder::How::PlainOpen, QStringLiteral("COM7"));
        QVERIFY(holder.holding());
        holderPid = holder.pid();
        held = diagnose();
    }
    QCOMPARE(held.kind, TOpenFailure::Kind::Busy);
    QCOMPARE(held.holderPid, qint64(holderPid));
    QVERIFY(!held.heldHere);
    QVERIFY(QCoreApplication::applicationName().startsWith(held.holderName));
}

void tst_PtyOpenErrors::permissionDeniedNamesTheNodeAndTheGroup()
{
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    const QByteArray node = QFile::encodeName(m_device->slavePath());

    if (::getuid() != 0) {
        // Not root: our own pseudo-terminal, with every permission taken away.
        QCOMPARE(::chmod(node.constData(), 0), 0);
        QVERIFY(!RSForm->OpenPort(QStringLiteral("COM7")));
        const TOpenFailure &failure = RSForm->Comm->LastOpenFailure();
        QCOMPARE(failure.kind, TOpenFailure::Kind::PermissionDenied);
        QVERIFY(!failure.groupMayUse);
        QCOMPARE(rsLog().last(), QStringLiteral("COM7: permission denied on %1 (owner %2, group %3); ask the "
                                                "administrator for read and write access.")
                                     .arg(m_device->slavePath(), failure.owner, failure.group));
        return;
    }

    // Root may open anything: the open runs as nobody, with no groups, on a
    // node that belongs to the group dialout as USB adapters do.
    const group *dialout = ::getgrnam("dialout");
    if (!dialout || !::getpwnam("nobody"))
        QSKIP("needs the group dialout and the user nobody");
    QCOMPARE(::chown(node.constData(), 0, dialout->gr_gid), 0);
    QCOMPARE(::chmod(node.constData(), 0660), 0);
    // nobody must be able to read the ports folder, to meet the device.
    QCOMPARE(::chmod(QFile::encodeName(m_rig->config.path()).constData(), 0755), 0);

    const QByteArray reason = runAsNobody([] {
        TComm comm;
        comm.SetDeviceName(QStringLiteral("COM7"));
        try {
            comm.Open();
        } catch (const ECommError &) {
            return comm.LastOpenFailure().text().toUtf8();
        }
        return QByteArray("opened");
    });
    QCOMPARE(QString::fromUtf8(reason),
             QStringLiteral("COM7: permission denied on %1, which belongs to the group dialout. Join the "
                            "group (sudo usermod -aG dialout $USER), then log out and in again.")
                 .arg(m_device->slavePath()));
}

void tst_PtyOpenErrors::locksUnderEveryNameOfThePort_data()
{
    QTest::addColumn<QString>("port");       // COM33 by number, COM5 pinned to the by-id link
    QTest::addColumn<QString>("lockAfter");  // the path the other program was given
    QTest::addColumn<bool>("alive");

    // minicom -D /dev/serial/by-id/... and cu -l /dev/modem name their
    // lock after the last part of the path they were given.
    QTest::newRow("by-id link") << QStringLiteral("COM33") << QStringLiteral("by-id") << true;
    QTest::newRow("by-path link") << QStringLiteral("COM33") << QStringLiteral("by-path") << true;
    QTest::newRow("another link in the device folder") << QStringLiteral("COM33") << QStringLiteral("alias") << true;
    QTest::newRow("pinned: its by-id link") << QStringLiteral("COM5") << QStringLiteral("by-id") << true;
    QTest::newRow("pinned: the pin itself") << QStringLiteral("COM5") << QStringLiteral("pin") << true;
    QTest::newRow("pinned: another link") << QStringLiteral("COM5") << QStringLiteral("alias") << true;
    QTest::newRow("by-id link, program ended") << QStringLiteral("COM33") << QStringLiteral("by-id") << false;
    QTest::newRow("alias, program ended") << QStringLiteral("COM5") << QStringLiteral("alias") << false;
}

void tst_PtyOpenErrors::locksUnderEveryNameOfThePort()
{
    QFETCH(QString, port);
    QFETCH(QString, lockAfter);
    QFETCH(bool, alive);

    const TUsbAdapter adapter = TUsbAdapter::withSerial(QStringLiteral("A1B2C3"));
    QVERIFY(m_dev->plugUsb(QStringLiteral("ttyUSB0"), m_device->slavePath(), adapter));
    QVERIFY(QFile::link(m_device->slavePath(), m_dev->node(QStringLiteral("modem"))));
    const QString byId = m_dev->byId(TDevRoot::byIdName(adapter, QStringLiteral("ttyUSB0")));
    if (port == QLatin1String("COM5"))
        QVERIFY(m_rig->config.linkPort(port, byId));
    QCOMPARE(TPortDirectory::devicePath(port), m_device->slavePath());

    const QString given = lockAfter == QLatin1String("by-id") ? byId
        : lockAfter == QLatin1String("by-path")
            ? m_dev->byPath(TDevRoot::byPathName(adapter, QStringLiteral("ttyUSB0")))
        : lockAfter == QLatin1String("pin") ? m_rig->config.path() + QStringLiteral("/Nuvreth/ports/") + port
                                            : m_dev->node(QStringLiteral("modem"));
    const QString theirLock =
        m_rig->config.lockFolder() + QStringLiteral("/LCK..") + QFileInfo(given).fileName();
    const QString ownLock = m_rig->config.lockFolder() + QLatin1Char('/')
        + TSerialLock::fileNames(m_device->slavePath()).front();
    TLiveProcess live;
    const qint64 pid = alive ? live.pid() : deadPid();
    const QByteArray content = lockOfForm("named", pid);
    QVERIFY(writeFile(theirLock, content));

    if (!alive) {
        // Nobody holds the port; the ended program's lock is left to the
        // programs that use its name.
        QVERIFY(RSForm->OpenPort(port));
        QCOMPARE(TLockFileContent::parse(fileContent(ownLock)).pid, qint64(::getpid()));
        QCOMPARE(fileContent(theirLock), content);
        return;
    }
    QVERIFY(!RSForm->OpenPort(port));
    QVERIFY(!RSForm->Comm->IsOpen());
    const TOpenFailure &failure = RSForm->Comm->LastOpenFailure();
    QCOMPARE(failure.kind, TOpenFailure::Kind::Busy);
    QCOMPARE(failure.holderPid, pid);
    const QString reason = inUseReason(port, QStringLiteral("minicom"), pid);
    QCOMPARE(rsLog(), (QStringList{port + QStringLiteral(" Open Error!"), reason}));
    QCOMPARE(FrmMainRSServ->StatusBar1->toolTip(), reason);
    QCOMPARE(fileContent(theirLock), content);
    QVERIFY(!QFile::exists(ownLock));
}

void tst_PtyOpenErrors::staleLockOfAnotherUserIsNamedWithItsRemedy()
{
    // A lock left behind by a killed "sudo minicom": its process is gone,
    // and in the sticky lock folder only its owner may remove it. Root may
    // remove anything, so as root the program runs as nobody; as any other
    // user there is no lock of another user to be had.
    const passwd *nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody)
        QSKIP("needs root, to leave a lock that the user nobody cannot remove");
    const QString node = m_device->slavePath();
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), node));
    for (const QString &folder : {m_rig->config.path(), m_rig->config.path() + QStringLiteral("/Nuvreth"),
                                  m_rig->config.path() + QStringLiteral("/Nuvreth/ports"),
                                  QFileInfo(m_dev->path()).path(), m_dev->path()})
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(m_rig->config.lockFolder()).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(node).constData(), 0666), 0);
    const QString lockFile = m_rig->config.lockFolder() + QLatin1Char('/') + TSerialLock::fileNames(node).front();
    const qint64 gone = deadPid();
    const QByteArray content = lockOfForm("named", gone);
    QVERIFY(writeFile(lockFile, content));

    // The child logs through the standard error writer: nothing may be
    // half-way through it when the process is copied.
    QVERIFY(TStderrLog::standardError().flush(2000));
    const QByteArray seen = runAsNobody([] {
        const bool opened = RSForm->OpenPort(QStringLiteral("COM7"));
        return QByteArray(opened ? "opened" : "refused") + '\n' + rsLog().join(QLatin1Char('\n')).toUtf8() + '\n'
            + FrmMainRSServ->StatusBar1->toolTip().toUtf8();
    });
    const QString reason = QStringLiteral("COM7: the port has a stale lock of minicom (process %1), left by user "
                                          "root; remove it with sudo rm %2")
                               .arg(gone)
                               .arg(lockFile);
    QCOMPARE(QString::fromUtf8(seen).split(QLatin1Char('\n')),
             (QStringList{QStringLiteral("refused"), QStringLiteral("COM7 Open Error!"), reason, reason}));
    QCOMPARE(fileContent(lockFile), content);

    // Removed by hand (root may): the port opens, with a lock of ours.
    QVERIFY(QFile::remove(lockFile));
    QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
    QCOMPARE(TLockFileContent::parse(fileContent(lockFile)).pid, qint64(::getpid()));
}

void tst_PtyOpenErrors::zombieHolderLeavesThePortFree()
{
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    const QString lockFile =
        m_rig->config.lockFolder() + QLatin1Char('/') + TSerialLock::fileNames(m_device->slavePath()).front();
    // The program has ended, but its parent has not collected it yet.
    const TZombieProcess zombie;
    QVERIFY(zombie.isZombie());
    QVERIFY(writeFile(lockFile, lockOfForm("named", zombie.pid())));
    QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
    QCOMPARE(TLockFileContent::parse(fileContent(lockFile)).pid, qint64(::getpid()));
}

QTEST_MAIN(tst_PtyOpenErrors)
#include "tst_pty_openerrors.moc"
