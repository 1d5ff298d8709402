// The built program with its standard error piped to a reader that goes
// away, as in "morvane 2>&1 | head", or to one that never reads: it keeps
// serving requests however much it or Qt logs meanwhile, and ends normally.

#include "TMorvaneProcess.h"
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include <QDir>
#include <QTcpSocket>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

class tst_PtyLogReader : public QObject
{
    Q_OBJECT
private slots:
    void readerThatExitsDoesNotEndTheProgram();
    void readerThatNeverReadsHoldsUpNothing();
};

namespace {

// A client whose connection ends with a reset: one "TCP: ... Error" log
// line in the program.
bool resetClient(quint16 port)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(5000))
        return false;
    const linger abortive {1, 0};
    ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    client.abort();
    return true;
}

// A request that the device answers; true when its answer came back within
// the time.
bool served(quint16 port, const QByteArray &id, int timeoutMs)
{
    const QByteArray request = "GET /status HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: " + id + "\r\n\r\n";
    TTestClient client;
    if (!client.connectTo(port))
        return false;
    client.send(request);
    return QTest::qWaitFor([&] { return client.closed; }, timeoutMs)
        && client.got == TScriptedDevice::standardAnswer(request);
}

// Writes to the pipe until it takes no more (briefly non-blocking: the
// flag is shared with the program's end).
qint64 fillPipe(int writeEnd)
{
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const QByteArray filler(4096, '.');
    qint64 total = 0;
    for (ssize_t n; (n = ::write(writeEnd, filler.constData(), size_t(filler.size()))) > 0;)
        total += n;
    ::fcntl(writeEnd, F_SETFL, flags);
    return total;
}

} // namespace

void tst_PtyLogReader::readerThatNeverReadsHoldsUpNothing()
{
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TMorvaneHome home;
    const quint16 port = freeTcpPort();
    QVERIFY(home.relayTo(port, device.slavePath()));

    // Standard error is a pipe, full before the program writes its first
    // line, whose reader is there but does not read.
    int pipeEnds[2];
    QVERIFY(::pipe2(pipeEnds, O_CLOEXEC) == 0);
    const int readEnd = pipeEnds[0];
    const int writeEnd = pipeEnds[1];
    QVERIFY(fillPipe(writeEnd) > 0);
    const auto program = home.start(true, {}, {}, [writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    QVERIFY(program->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(
        [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(1000);
        }(),
        30000);
    QVERIFY(served(port, "first", 10000));

    // Qt's own warnings on the interface thread: every show request of a
    // second start makes the headless platform warn that it cannot raise
    // the window. Requests are served all the same.
    const auto provoke = [&home](int times) {
        for (int i = 0; i < times; ++i) {
            const auto second = home.start();
            if (!second->waitForFinished(30000) || second->exitCode() != 0)
                return false;
        }
        return true;
    };
    QVERIFY(provoke(3));
    QVERIFY(served(port, "after warnings", 10000));

    // Read now: the program's lines come, Qt's warnings among them, in order.
    ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    QByteArray log;
    const auto drain = [&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;)
            log.append(buffer, n);
        return log.count("This plugin does not support raise()") >= 3;
    };
    QTRY_VERIFY_WITH_TIMEOUT(drain(), 10000);
    QVERIFY(log.indexOf("Show request from a second instance") < log.lastIndexOf("This plugin does not support raise()"));

    // Full again, and more warnings: the program still ends on SIGTERM.
    QVERIFY(fillPipe(writeEnd) > 0);
    QVERIFY(provoke(1));
    QVERIFY(served(port, "full again", 10000));
    ::kill(pid_t(program->processId()), SIGTERM);
    QVERIFY(program->waitForFinished(30000));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);
    ::close(readEnd);
    ::close(writeEnd);
}

void tst_PtyLogReader::readerThatExitsDoesNotEndTheProgram()
{
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TMorvaneHome home;
    const quint16 port = freeTcpPort();
    QVERIFY(home.relayTo(port, device.slavePath()));

    // Standard error goes to "head -c 1", which takes the first byte of the
    // log and exits. The program starts with a low soft limit on descriptors.
    const QString headOutput = home.config.path() + QStringLiteral("/head.out");
    QProcess process;
    process.setProcessEnvironment(home.environment());
    process.start(QStringLiteral("bash"),
                  {QStringLiteral("-c"),
                   QStringLiteral("ulimit -Sn 256 && exec \"$0\" 2> >(head -c 1 > \"$1\")"),
                   QStringLiteral(MORVANE_EXE), headOutput});
    QVERIFY(process.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(headOutput).size() == 1 || process.state() != QProcess::Running,
                             30000);
    QCOMPARE(process.state(), QProcess::Running);

    // The soft limit was raised to the hard one at start-up.
    const auto limits = descriptorLimits(process.processId());
    QVERIFY(!limits.first.isEmpty());
    QCOMPARE(limits.first, limits.second);
    QVERIFY(limits.first != "256");

    // Many log lines with nobody reading them.
    for (int i = 0; i < 1000 && process.state() == QProcess::Running; ++i)
        QVERIFY2(resetClient(port), qPrintable(QStringLiteral("client %1").arg(i)));
    QCOMPARE(process.state(), QProcess::Running);

    // And a browser is still served by the device.
    QTcpSocket browser;
    browser.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(browser.waitForConnected(5000));
    browser.write("GET /status HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: 42\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += browser.readAll()).contains("answer for 42"), 20000);
    QVERIFY(reply.startsWith("HTTP/1.1 200 OK\r\n"));
    QCOMPARE(process.state(), QProcess::Running);

    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_PtyLogReader)
#include "tst_pty_logreader.moc"
