// Serial lock files as serial programs on Linux write them: the forms they
// come in, which ones refuse a port (a live process, a file that names
// none, a stale one that may not be removed), which are stale (a process
// that is gone, a zombie), the names they go by (the node's and those of
// the links to it), and the lock this program writes and takes away again.
// Real files in a lock folder of the test's own; real processes, live,
// dead and not yet collected, and one as another user.

#include "TLockFiles.h"

#include "platform/TSerialLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(TLockFileContent::Form)

namespace {

class TLockFolder
{
public:
    TLockFolder()
        : m_previous(qgetenv("MORVANE_LOCK_DIR"))
    {
        qputenv("MORVANE_LOCK_DIR", QFile::encodeName(m_dir.path()));
    }
    ~TLockFolder()
    {
        if (m_previous.isEmpty())
            qunsetenv("MORVANE_LOCK_DIR");
        else
            qputenv("MORVANE_LOCK_DIR", m_previous);
    }
    QString file(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    bool write(const QString &name, const QByteArray &bytes) const
    {
        QFile f(file(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
    QByteArray read(const QString &name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }
    QTemporaryDir m_dir;

private:
    QByteArray m_previous;
};

const QString Node = QStringLiteral("/dev/ttyUSB0");
const QString LockName = QStringLiteral("LCK..ttyUSB0");

} // namespace

class tst_SerialLock : public QObject
{
    Q_OBJECT
private slots:
    void contentForms_data();
    void contentForms();
    void lockFileNames_data();
    void lockFileNames();
    void liveHolderRefusesAndIsNamed_data();
    void liveHolderRefusesAndIsNamed();
    void staleLockIsReplacedByOurs_data();
    void staleLockIsReplacedByOurs();
    void fileThatNamesNoProcessRefuses_data();
    void fileThatNamesNoProcessRefuses();
    void ourLockIsTheCommonFormAndGoesAtRelease();
    void releaseLeavesAnotherProgramsLock();
    void folderThatCannotBeWrittenOpensUnlocked();
    void lockNamesOfEveryPath_data();
    void lockNamesOfEveryPath();
    void locksUnderOtherNamesRefuseWhileAlive_data();
    void locksUnderOtherNamesRefuseWhileAlive();
    void zombieHolderHasEnded();
    void staleLockOfAnotherUserIsNamedAsStale();
};

void tst_SerialLock::contentForms_data()
{
    using Form = TLockFileContent::Form;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Form>("form");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("user");

    QTest::newRow("ten wide") << QByteArray("      4242\n") << Form::Ascii << qint64(4242) << QString() << QString();
    QTest::newRow("name and user") << QByteArray("      4242 minicom jane\n") << Form::Ascii << qint64(4242)
                                   << QStringLiteral("minicom") << QStringLiteral("jane");
    QTest::newRow("bare id") << QByteArray("4242\n") << Form::Ascii << qint64(4242) << QString() << QString();
    QTest::newRow("no newline") << QByteArray("4242") << Form::Ascii << qint64(4242) << QString() << QString();
    QTest::newRow("largest id") << QByteArray("   4194303\n") << Form::Ascii << qint64(4194303) << QString()
                                    << QString();
    QTest::newRow("tab and CR LF") << QByteArray("\t77 cu\r\n") << Form::Ascii << qint64(77)
                                   << QStringLiteral("cu") << QString();
    QTest::newRow("name on the second line") << QByteArray("4242\nterminal\nhost\nid\nboot\n") << Form::Ascii
                                             << qint64(4242) << QStringLiteral("terminal") << QString();
    QTest::newRow("second line with spaces is no name")
        << QByteArray("4242\nnot a name\n") << Form::Ascii << qint64(4242) << QString() << QString();
    QTest::newRow("binary") << binaryPid(4242) << Form::Binary << qint64(4242) << QString() << QString();
    QTest::newRow("four ASCII bytes are ASCII") << QByteArray("123\n") << Form::Ascii << qint64(123) << QString()
                                                << QString();
    QTest::newRow("empty") << QByteArray() << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("blank") << QByteArray("   \n") << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("zero") << QByteArray("         0\n") << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("negative") << QByteArray("-5\n") << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("text") << QByteArray("locked by me\n") << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("digits glued to text") << QByteArray("4242abc\n") << Form::Unreadable << qint64(0) << QString()
                                          << QString();
    QTest::newRow("binary zero") << binaryPid(0) << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("binary negative") << binaryPid(-7) << Form::Unreadable << qint64(0) << QString() << QString();
    QTest::newRow("control bytes in the name") << QByteArray("12 a\x01\x7f" "b\n") << Form::Ascii << qint64(12)
                                               << QStringLiteral("a??b") << QString();
    QTest::newRow("letters beyond ASCII") << QByteArray("12 m\xc3\xa9nu\n") << Form::Ascii << qint64(12)
                                          << QStringLiteral("m??nu") << QString();
    QTest::newRow("long name cut") << QByteArray("12 ") + QByteArray(60, 'x') + "\n" << Form::Ascii << qint64(12)
                                   << QString(48, QLatin1Char('x')) << QString();
    QTest::newRow("only the start is read")
        << QByteArray(200, ' ') + "4242\n" << Form::Unreadable << qint64(0) << QString() << QString();
}

void tst_SerialLock::contentForms()
{
    QFETCH(QByteArray, bytes);
    QFETCH(TLockFileContent::Form, form);
    QFETCH(qint64, pid);
    QFETCH(QString, program);
    QFETCH(QString, user);
    const TLockFileContent c = TLockFileContent::parse(bytes);
    QCOMPARE(c.form, form);
    QCOMPARE(c.pid, pid);
    QCOMPARE(c.program, program);
    QCOMPARE(c.user, user);
}

void tst_SerialLock::lockFileNames_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("USB adapter") << QStringLiteral("/dev/ttyUSB0") << QStringList{QStringLiteral("LCK..ttyUSB0")};
    QTest::newRow("UART") << QStringLiteral("/dev/ttyS1") << QStringList{QStringLiteral("LCK..ttyS1")};
    QTest::newRow("pseudo-terminal")
        << QStringLiteral("/dev/pts/5") << QStringList{QStringLiteral("LCK..pts_5"), QStringLiteral("LCK..5")};
    QTest::newRow("outside /dev") << QStringLiteral("/tmp/x/port")
                                  << QStringList{QStringLiteral("LCK.._tmp_x_port"), QStringLiteral("LCK..port")};
}

void tst_SerialLock::lockFileNames()
{
    QFETCH(QString, node);
    QFETCH(QStringList, names);
    QCOMPARE(TSerialLock::fileNames(node), names);
}

void tst_SerialLock::liveHolderRefusesAndIsNamed_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QString>("program");   // empty: the name /proc gives
    QTest::newRow("ten wide") << QByteArray("hdb") << QString();
    QTest::newRow("name and user") << QByteArray("named") << QStringLiteral("minicom");
    QTest::newRow("bare id") << QByteArray("bare") << QString();
    QTest::newRow("Qt's form") << QByteArray("qt") << QStringLiteral("terminal");
    QTest::newRow("binary") << QByteArray("binary") << QString();
}

void tst_SerialLock::liveHolderRefusesAndIsNamed()
{
    QFETCH(QByteArray, form);
    QFETCH(QString, program);
    TLockFolder locks;
    TLiveProcess holder;
    QVERIFY(holder.pid() > 0);
    const QByteArray content = lockOfForm(form, holder.pid());
    QVERIFY(locks.write(LockName, content));

    TSerialLock lock;
    TSerialLock::Holder who;
    QVERIFY(!lock.acquire(Node, &who));
    QCOMPARE(who.pid, holder.pid());
    if (program.isEmpty()) {
        // The forked child carries this program's command name.
        QVERIFY(!who.program.isEmpty());
        QVERIFY2(QCoreApplication::applicationName().startsWith(who.program), qPrintable(who.program));
    } else {
        QCOMPARE(who.program, program);
    }
    QCOMPARE(who.file, locks.file(LockName));
    QVERIFY(lock.file().isEmpty());
    // Their lock is left exactly as it was.
    QCOMPARE(locks.read(LockName), content);

    TSerialLock::Holder found;
    QVERIFY(TSerialLock::findHolder(Node, &found));
    QCOMPARE(found.pid, holder.pid());

    // cu names a pseudo-terminal's lock by the last part of its path.
    QVERIFY(QFile::remove(locks.file(LockName)));
    QVERIFY(locks.write(QStringLiteral("LCK..7"), content));
    QVERIFY(!lock.acquire(QStringLiteral("/dev/pts/7"), &who));
    QCOMPARE(who.pid, holder.pid());
    QVERIFY(lock.acquire(Node, &who));   // another device: free
}

void tst_SerialLock::staleLockIsReplacedByOurs_data()
{
    QTest::addColumn<QByteArray>("form");
    for (const char *form : {"hdb", "named", "bare", "qt", "binary"})
        QTest::newRow(form) << QByteArray(form);
}

void tst_SerialLock::staleLockIsReplacedByOurs()
{
    QFETCH(QByteArray, form);
    TLockFolder locks;
    const qint64 gone = deadPid();
    QVERIFY(locks.write(LockName, lockOfForm(form, gone)));
    QVERIFY(!TSerialLock::findHolder(Node, nullptr));

    TSerialLock lock;
    TSerialLock::Holder who;
    QVERIFY(lock.acquire(Node, &who));
    QCOMPARE(lock.file(), locks.file(LockName));
    const TLockFileContent ours = TLockFileContent::parse(locks.read(LockName));
    QCOMPARE(ours.form, TLockFileContent::Form::Ascii);
    QCOMPARE(ours.pid, qint64(::getpid()));
}

void tst_SerialLock::fileThatNamesNoProcessRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty, being written") << QByteArray();
    QTest::newRow("text") << QByteArray("in use\n");
}

void tst_SerialLock::fileThatNamesNoProcessRefuses()
{
    QFETCH(QByteArray, bytes);
    TLockFolder locks;
    QVERIFY(locks.write(LockName, bytes));
    TSerialLock lock;
    TSerialLock::Holder who;
    who.pid = 99;
    QVERIFY(!lock.acquire(Node, &who));
    QCOMPARE(who.pid, qint64(0));
    QCOMPARE(who.file, locks.file(LockName));
    QCOMPARE(locks.read(LockName), bytes);
}

void tst_SerialLock::ourLockIsTheCommonFormAndGoesAtRelease()
{
    TLockFolder locks;
    {
        TSerialLock lock;
        QVERIFY(lock.acquire(QStringLiteral("/dev/pts/3")));
        const QString file = locks.file(QStringLiteral("LCK..pts_3"));
        QCOMPARE(lock.file(), file);
        const QByteArray line = locks.read(QStringLiteral("LCK..pts_3"));
        // Ten characters of id, right-aligned, as every reader expects;
        // then the program and the user on the same line.
        QCOMPARE(line.left(10), QByteArray::number(::getpid()).rightJustified(10, ' '));
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        const TLockFileContent c = TLockFileContent::parse(line);
        QCOMPARE(c.pid, qint64(::getpid()));
        QVERIFY(!c.program.isEmpty());
        QVERIFY(!c.user.isEmpty());
        QCOMPARE(QFile(file).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);

        // Held by this process: a second taker here is refused, and told so.
        TSerialLock second;
        TSerialLock::Holder who;
        QVERIFY(!second.acquire(QStringLiteral("/dev/pts/3"), &who));
        QCOMPARE(who.pid, qint64(::getpid()));
    }
    QVERIFY(!QFile::exists(locks.file(QStringLiteral("LCK..pts_3"))));
}

void tst_SerialLock::releaseLeavesAnotherProgramsLock()
{
    TLockFolder locks;
    TSerialLock lock;
    QVERIFY(lock.acquire(Node));
    // Someone removed ours and took the port meanwhile.
    TLiveProcess other;
    const QByteArray theirs = lockOfForm("hdb", other.pid());
    QVERIFY(QFile::remove(locks.file(LockName)));
    QVERIFY(locks.write(LockName, theirs));
    lock.release();
    QCOMPARE(locks.read(LockName), theirs);
}

void tst_SerialLock::folderThatCannotBeWrittenOpensUnlocked()
{
    TLockFolder locks;
    // A lock folder that is not there: nothing to honour, nowhere to write,
    // and the port is opened all the same.
    qputenv("MORVANE_LOCK_DIR", QFile::encodeName(locks.m_dir.path() + QStringLiteral("/missing")));
    QVERIFY(TSerialLock::ownFolder().isEmpty());
    TSerialLock lock;
    QVERIFY(lock.acquire(Node));
    QVERIFY(lock.file().isEmpty());
    lock.release();
    QVERIFY(QDir(locks.m_dir.path()).isEmpty());
}

void tst_SerialLock::lockNamesOfEveryPath_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("otherPaths");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("the node alone") << Node << QStringList() << QStringList{LockName};
    // minicom -D and cu -l name the lock after the last part of the path
    // they were given.
    QTest::newRow("by-id and an alias")
        << Node
        << QStringList{QStringLiteral("/dev/serial/by-id/usb-FTDI_X-if00-port0"), QStringLiteral("/dev/modem")}
        << QStringList{LockName, QStringLiteral("LCK..serial_by-id_usb-FTDI_X-if00-port0"),
                       QStringLiteral("LCK..usb-FTDI_X-if00-port0"), QStringLiteral("LCK..modem")};
    QTest::newRow("a pseudo-terminal and a pin")
        << QStringLiteral("/dev/pts/5")
        << QStringList{QStringLiteral("/home/u/.config/Nuvreth/ports/COM7"), QStringLiteral("/dev/pts/5")}
        << QStringList{QStringLiteral("LCK..pts_5"), QStringLiteral("LCK..5"),
                       QStringLiteral("LCK.._home_u_.config_Nuvreth_ports_COM7"), QStringLiteral("LCK..COM7")};
}

void tst_SerialLock::lockNamesOfEveryPath()
{
    QFETCH(QString, node);
    QFETCH(QStringList, otherPaths);
    QFETCH(QStringList, names);
    QCOMPARE(TSerialLock::fileNames(node, otherPaths), names);
}

void tst_SerialLock::locksUnderOtherNamesRefuseWhileAlive_data()
{
    QTest::addColumn<QString>("lockName");
    QTest::addColumn<bool>("alive");
    QTest::newRow("by-id, live") << QStringLiteral("LCK..usb-FTDI_X-if00-port0") << true;
    QTest::newRow("alias, live") << QStringLiteral("LCK..modem") << true;
    QTest::newRow("by-id, ended") << QStringLiteral("LCK..usb-FTDI_X-if00-port0") << false;
    QTest::newRow("alias, ended") << QStringLiteral("LCK..modem") << false;
}

void tst_SerialLock::locksUnderOtherNamesRefuseWhileAlive()
{
    QFETCH(QString, lockName);
    QFETCH(bool, alive);
    const QStringList others{QStringLiteral("/dev/serial/by-id/usb-FTDI_X-if00-port0"), QStringLiteral("/dev/modem")};
    TLockFolder locks;
    TLiveProcess live;
    const qint64 pid = alive ? live.pid() : deadPid();
    const QByteArray content = lockOfForm("named", pid);
    QVERIFY(locks.write(lockName, content));

    TSerialLock lock;
    TSerialLock::Holder who;
    QCOMPARE(lock.acquire(Node, others, &who), !alive);
    // Another program's lock under another name is never touched: a live
    // one holds, an ended one is left to the programs that use that name.
    QCOMPARE(locks.read(lockName), content);
    if (!alive) {
        QCOMPARE(lock.file(), locks.file(LockName));
        return;
    }
    QCOMPARE(who.pid, pid);
    QCOMPARE(who.program, QStringLiteral("minicom"));
    QCOMPARE(who.file, locks.file(lockName));
    QVERIFY(!who.stale);
    QVERIFY(lock.file().isEmpty());
    QVERIFY(!QFile::exists(locks.file(LockName)));
    // Without the other names the node is free.
    QVERIFY(!TSerialLock::findHolder(Node, nullptr));
    QVERIFY(TSerialLock::findHolder(Node, nullptr, others));
}

void tst_SerialLock::zombieHolderHasEnded()
{
    TLockFolder locks;
    const TZombieProcess zombie;
    QVERIFY(zombie.isZombie());
    QCOMPARE(::kill(pid_t(zombie.pid()), 0), 0);   // it still answers
    QVERIFY(locks.write(LockName, lockOfForm("named", zombie.pid())));

    TSerialLock lock;
    QVERIFY(lock.acquire(Node));
    QCOMPARE(TLockFileContent::parse(locks.read(LockName)).pid, qint64(::getpid()));
}

void tst_SerialLock::staleLockOfAnotherUserIsNamedAsStale()
{
    // A lock left by a program that ran as root, in the sticky lock folder:
    // a user may not remove it. Root may remove anything, so as root the
    // taker runs as nobody; as any other user there is no file of another
    // user to be had.
    const passwd *nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody)
        QSKIP("needs root, to leave a lock that the user nobody cannot remove");
    TLockFolder locks;
    const QByteArray folder = QFile::encodeName(locks.m_dir.path());
    QCOMPARE(::chmod(folder.constData(), 01777), 0);
    const qint64 gone = deadPid();
    const QByteArray content = lockOfForm("named", gone);
    QVERIFY(locks.write(LockName, content));

    const QByteArray reply = runAsUser(nobody, [] {
        TSerialLock lock;
        TSerialLock::Holder who;
        const bool acquired = lock.acquire(Node, &who);
        return QByteArray::number(acquired) + '\n' + QByteArray::number(who.pid) + '\n' + who.program.toUtf8()
            + '\n' + who.file.toUtf8() + '\n' + QByteArray::number(who.stale) + '\n' + who.owner.toUtf8();
    });
    QCOMPARE(reply.split('\n'),
             (QList<QByteArray>{"0", QByteArray::number(gone), "minicom", QFile::encodeName(locks.file(LockName)),
                                "1", "root"}));
    QCOMPARE(locks.read(LockName), content);

    // Its owner, or root, may remove it: then it is replaced as any stale lock.
    TSerialLock lock;
    QVERIFY(lock.acquire(Node));
    QCOMPARE(lock.file(), locks.file(LockName));
}

QTEST_GUILESS_MAIN(tst_SerialLock)
#include "tst_seriallock.moc"
