// The built program with its standard error piped to a reader that goes
// away, as in "morvane 2>&1 | head": it keeps serving requests however much
// it logs afterwards, and ends normally.

#include "TMorvaneProcess.h"
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include <QDir>
#include <QTcpSocket>

#include <csignal>
#include <sys/socket.h>

class tst_PtyLogReader : public QObject
{
    Q_OBJECT
private slots:
    void readerThatExitsDoesNotEndTheProgram();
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

} // namespace

void tst_PtyLogReader::readerThatExitsDoesNotEndTheProgram()
{
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TMorvaneHome home;
    const quint16 port = freeTcpPort();
    QVERIFY(port != 0);
    const QString config = home.config.path() + QStringLiteral("/Nuvreth");
    TSettingsFile settings;
    settings.setValue({QStringLiteral("TCP")}, QStringLiteral("Port"), QByteArray::number(port));
    settings.setValue({QStringLiteral("RS")}, QStringLiteral("COM"), "7");
    QVERIFY(settings.save(config + QStringLiteral("/morvane.conf")));
    QVERIFY(QDir().mkpath(config + QStringLiteral("/ports")));
    QVERIFY(QFile::link(device.slavePath(), config + QStringLiteral("/ports/COM7")));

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
