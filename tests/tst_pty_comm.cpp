// The serial port component on its own, against real pseudo-terminals.

#include "TPtyPair.h"
#include "TTestRig.h"

#include "platform/TComm.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

namespace {

// Keeps the event loop turning for at least `ms`, so that an event which must not come gets its
// chance to come. Callers check their counters afterwards.
void runEventsFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Reads the master on a thread of its own until `expected` bytes came or
// the deadline passed, as a device that drains the line while the program
// is blocked in a write.
class TDrainingDevice
{
public:
    // The thread starts inside the constructor and keeps the bare descriptor, so the pty must stay
    // open until the thread is joined.
    TDrainingDevice(const TPtyPair &pty, qsizetype expected)
        : m_thread([this, fd = pty.masterFd(), expected] {
              QElapsedTimer t;
              t.start();
              while (received.size() < expected && t.elapsed() < 10000) {
                  pollfd p {fd, POLLIN, 0};
                  // The short poll bounds how late the loop notices its deadline: at most about
                  // 100 ms past the ten seconds.
                  if (::poll(&p, 1, 100) <= 0)
                      continue;
                  char buf[8192];
                  const ssize_t n = ::read(fd, buf, sizeof buf);
                  if (n > 0)
                      received.append(buf, qsizetype(n));
              }
          })
    {
    }
    // A failed check leaves the test function before its own join(), and destroying a std::thread
    // that is still joinable ends the process. This join prevents that, at the cost of waiting for
    // the reader to finish.
    ~TDrainingDevice() { join(); }
    void join()
    {
        // Makes join() repeatable: the test calls it first, the destructor again.
        if (m_thread.joinable())
            m_thread.join();
    }
    QByteArray received;   // read only after join()

private:
    // Declared after `received` on purpose: members are built in this order, so the byte array
    // exists before the thread can append to it.
    std::thread m_thread;
};

} // namespace

class tst_PtyComm : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void lineSettingsAreAppliedAtOpenAndWhileOpen();
    void openFailures_data();
    void openFailures();
    void settingsThatNeedAClosedPortThrowWhileOpen();
    void secondOpenFromAnotherProcessFails();
    void largeWriteCompletesOnlyWhenEveryByteLeft();
    void writeThatCannotFinishTimesOut();
    void txEmptyComesOncePerWriteAndNeverInsideIt();
    void eventSetsAreNeverNested();
    void closeReleasesTheDeviceForTheNextOpen();

private:
    std::unique_ptr<TTempConfigHome> m_config;
    std::unique_ptr<TPtyPair> m_device;
    std::unique_ptr<TComm> m_comm;
};

void tst_PtyComm::init()
{
    // The switch is shared by the whole process. It is reset here and in cleanup() because a test
    // that fails halfway may leave it set.
    CommShutdown = false;
    m_config = std::make_unique<TTempConfigHome>();
    m_device = std::make_unique<TPtyPair>();
    QVERIFY(m_device->isValid());
    QVERIFY(m_config->linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    m_comm = std::make_unique<TComm>();
    m_comm->SetDeviceName(QStringLiteral("com7"));   // any letter case
}

void tst_PtyComm::cleanup()
{
    // The port goes first, while the terminal and the link it was opened through still exist.
    m_comm.reset();
    m_device.reset();
    m_config.reset();
    CommShutdown = false;
}

void tst_PtyComm::lineSettingsAreAppliedAtOpenAndWhileOpen()
{
    // The pty master reports the line settings of its slave.
    termios before {};
    QCOMPARE(::tcgetattr(m_device->masterFd(), &before), 0);
    ::cfsetspeed(&before, B9600);
    // Two stop bits and both kinds of flow control are set beforehand, the opposite of what the
    // test asks for, so the cleared flags below prove that Open() wrote them.
    before.c_cflag |= CSTOPB | CRTSCTS;
    before.c_iflag |= IXON | IXOFF;
    QCOMPARE(::tcsetattr(m_device->masterFd(), TCSANOW, &before), 0);

    m_comm->SetBaudRate(br115200);
    m_comm->SetParity(paNone);
    m_comm->SetFlowControl(fcNone);
    m_comm->Open();
    QVERIFY(m_comm->IsOpen());
    m_comm->SetDTR(true);   // a pty has no modem lines: accepted all the same

    termios tio {};
    QCOMPARE(::tcgetattr(m_device->masterFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B115200));
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(tio.c_iflag & (IXON | IXOFF), tcflag_t(0));

    // A pty keeps 8 data bits and no parity whatever it is told, so the
    // change while open is shown with the speed and the stop bits.
    m_comm->SetBaudRate(br9600);
    m_comm->SetStopbits(sb20);
    QCOMPARE(::tcgetattr(m_device->masterFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B9600));
    QCOMPARE(tio.c_cflag & CSTOPB, tcflag_t(CSTOPB));
}

void tst_PtyComm::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("linkTarget");   // linked as the name; empty: no link
    QTest::newRow("no link, no device") << QStringLiteral("COM200") << QString();
    QTest::newRow("not a COM name") << QStringLiteral("ttyUSB0") << QString();
    QTest::newRow("COM0") << QStringLiteral("COM0") << QString();
    QTest::newRow("dangling link") << QStringLiteral("COM9") << QStringLiteral("/nonexistent/tty");
    QTest::newRow("regular file") << QStringLiteral("COM9") << QStringLiteral("@file");
}

void tst_PtyComm::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, linkTarget);
    // "@file" is a marker, not a path: the directory is new for each test, so the target can be
    // named no earlier than here. Opening the file for writing creates it, and a regular file must
    // be refused as a port.
    if (linkTarget == QLatin1String("@file")) {
        linkTarget = m_config->path() + QStringLiteral("/plain");
        QFile f(linkTarget);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Without a link the name must fail by itself. The link made in init() cannot help, since none
    // of the rows uses COM7.
    if (!linkTarget.isEmpty())
        QVERIFY(m_config->linkPort(name, linkTarget));
    m_comm->SetDeviceName(name);
    QVERIFY_THROWS_EXCEPTION(ECommError, m_comm->Open());
    QVERIFY(!m_comm->IsOpen());
    // A failed open keeps the name it was given, and writing to the closed port throws instead of
    // returning -1.
    QCOMPARE(m_comm->DeviceName(), name);
    QVERIFY_THROWS_EXCEPTION(ECommError, m_comm->Write("x"));
}

void tst_PtyComm::settingsThatNeedAClosedPortThrowWhileOpen()
{
    m_comm->Open();
    QVERIFY_THROWS_EXCEPTION(ECommError, m_comm->SetDeviceName(QStringLiteral("COM8")));
    QVERIFY_THROWS_EXCEPTION(ECommError, m_comm->SetMonitorEvents(0));
    QVERIFY_THROWS_EXCEPTION(ECommError, m_comm->SetReadBufSize(1));
    QVERIFY_THROWS_EXCEPTION(ECommError, m_comm->Open());   // already open
    // The refused call must not have changed the name; the same call is accepted once the port is
    // closed.
    QCOMPARE(m_comm->DeviceName(), QStringLiteral("com7"));
    m_comm->Close();
    m_comm->SetDeviceName(QStringLiteral("COM8"));
    QCOMPARE(m_comm->DeviceName(), QStringLiteral("COM8"));
}

void tst_PtyComm::secondOpenFromAnotherProcessFails()
{
    m_comm->Open();
    // The child process tries the same port; exit code 0 means it was
    // refused. Running as root, the terminal's exclusive mode alone would
    // let it in.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        TComm other;
        other.SetDeviceName(QStringLiteral("COM7"));
        try {
            // Both ways out use _exit(), which skips destructors and exit handlers, so the child
            // never runs the cleanup of the test it was copied from.
            other.Open();
        } catch (const ECommError &) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(m_comm->IsOpen());
}

void tst_PtyComm::largeWriteCompletesOnlyWhenEveryByteLeft()
{
    // Shorter than the device's ten seconds, so the writer gives up before the reader does.
    m_comm->SetWriteTimeout(8000);
    m_comm->Open();
    QByteArray data(300 * 1024, Qt::Uninitialized);
    // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0, but byte 256 is 1792 + 1,
    // which is 1 modulo 256. A lost or swapped block of 256 bytes therefore shows.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    // The reader must be running before Write(), which blocks this thread; 300 KB would not drain
    // by themselves.
    TDrainingDevice device(*m_device, data.size());
    QCOMPARE(m_comm->Write(data), qint64(data.size()));
    device.join();
    QCOMPARE(device.received.size(), data.size());
    QVERIFY(device.received == data);
}

void tst_PtyComm::writeThatCannotFinishTimesOut()
{
    int txEmpty = 0;
    m_comm->OnTxEmpty = [&](QObject *) { ++txEmpty; };
    m_comm->SetWriteTimeout(300);
    m_comm->Open();
    // Nobody reads the master: the line fills up and the rest never leaves.
    QCOMPARE(m_comm->Write(QByteArray(1024 * 1024, 'x')), qint64(-1));
    m_comm->PurgeOut();
    runEventsFor(100);
    QCOMPARE(txEmpty, 0);
    QVERIFY(m_comm->IsOpen());
}

void tst_PtyComm::txEmptyComesOncePerWriteAndNeverInsideIt()
{
    bool inWrite = false;
    int txEmpty = 0;
    int insideWrite = 0;
    m_comm->OnTxEmpty = [&](QObject *sender) {
        QCOMPARE(sender, static_cast<QObject *>(m_comm.get()));
        ++txEmpty;
        // `inWrite` is true just while Write() is on the stack, so this counts callbacks made from
        // within the call.
        insideWrite += inWrite ? 1 : 0;
    };
    m_comm->Open();
    QByteArray seen;
    for (int piece = 1; piece <= 3; ++piece) {
        const QByteArray data(2048, char('a' + piece));
        inWrite = true;
        QCOMPARE(m_comm->Write(data), qint64(2048));
        inWrite = false;
        QTRY_COMPARE_WITH_TIMEOUT(txEmpty, piece, 3000);
        // The macro evaluates its expression repeatedly, and each evaluation adds what has newly
        // arrived to `seen`. The target is cumulative: 4096 bytes after the second piece.
        QTRY_COMPARE_WITH_TIMEOUT((seen += m_device->readAvailable()).size(), qsizetype(2048 * piece), 3000);
    }
    runEventsFor(100);
    QCOMPARE(txEmpty, 3);
    QCOMPARE(insideWrite, 0);
}

void tst_PtyComm::eventSetsAreNeverNested()
{
    int depth = 0;
    int deepest = 0;
    int events = 0;
    QByteArray received;
    // The first event reads "first", then sends "second" and runs a nested loop. Were the handler
    // entered from that loop, `depth` would reach 2; instead the new bytes must wait for the
    // handler to return and come as event two.
    m_comm->OnRxChar = [&](QObject *, int count) {
        ++depth;
        ++events;
        deepest = qMax(deepest, depth);
        QByteArray chunk(count, Qt::Uninitialized);
        QCOMPARE(m_comm->Read(chunk.data(), count), qint64(count));
        received += chunk;
        if (events == 1) {
            // A modal box in the handler: more bytes arrive meanwhile.
            QVERIFY(m_device->write("second"));
            QEventLoop nested;
            QTimer::singleShot(300, &nested, &QEventLoop::quit);
            nested.exec();
        }
        --depth;
    };
    m_comm->Open();
    QVERIFY(m_device->write("first"));
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("firstsecond"), 3000);
    QCOMPARE(deepest, 1);
    QCOMPARE(events, 2);
}

void tst_PtyComm::closeReleasesTheDeviceForTheNextOpen()
{
    int rxEvents = 0;
    m_comm->OnRxChar = [&](QObject *, int) { ++rxEvents; };
    m_comm->Open();
    m_comm->Close();
    QVERIFY(!m_comm->IsOpen());
    // Bytes arriving after Close() must raise no event, though the handler is still set.
    QVERIFY(m_device->write("unheard"));
    runEventsFor(100);
    QCOMPARE(rxEvents, 0);

    TComm other;
    other.SetDeviceName(QStringLiteral("COM7"));
    other.Open();
    QVERIFY(other.IsOpen());
    other.Close();

    // After the shutdown switch the device stays alone, but close still
    // releases it.
    m_comm->Open();
    CommShutdown = true;
    // With the switch set, IsOpen() answers false for a port that was opened. Close() must not
    // rely on that answer, or the device would stay taken and the last Open() would throw.
    QVERIFY(!m_comm->IsOpen());
    m_comm->Close();
    CommShutdown = false;
    other.Open();
    QVERIFY(other.IsOpen());
}

QTEST_MAIN(tst_PtyComm)
#include "tst_pty_comm.moc"
