// The built program with few descriptors (a limit of 48 open files), flooded
// with far more connections than that, each of which gets its answer or its
// 403 page and then never closes: a real client is served while the flood
// goes on, within a second after it and after the flood lets go, and the
// event log says how many connections had to give way.

#include "TMorvaneProcess.h"
#include "TRawClient.h"
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <vector>

class tst_PtyFlood : public QObject
{
    Q_OBJECT
private slots:
    void realClientIsServedThroughAFlood_data();
    void realClientIsServedThroughAFlood();
};

namespace {

constexpr rlim_t ProgramDescriptors = 48;
constexpr int Flood = 150;

QByteArray deviceRequest(const QByteArray &id, const QByteArray &host = "localhost")
{
    return "GET /flood?" + id + " HTTP/1.1\r\nHost: " + host + "\r\nX-Req-Id: " + id + "\r\n\r\n";
}

// The program on a device linked as COM7, its descriptor limit (soft and
// hard) set in the new process before the program runs.
struct TProgram
{
    TScriptedDevice device;
    TMorvaneHome home;
    quint16 port = 0;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<TStderr> log;

    bool start()
    {
        port = freeTcpPort();
        if (!device.isValid() || port == 0)
            return false;
        // Fast answers: each ends at its Content-Length, not after a silence.
        if (!home.relayTo(port, device.slavePath(),
                          {{QStringLiteral("TCP\\Delay"), "20"}, {QStringLiteral("Relay\\Fast"), "1"}}))
            return false;
        process = home.start(true, {}, {}, [] {
            const rlimit few {ProgramDescriptors, ProgramDescriptors};
            ::setrlimit(RLIMIT_NOFILE, &few);
        });
        log = std::make_unique<TStderr>(*process);
        return process->waitForStarted(10000)
            && QTest::qWaitFor([this] { return log->contains("TCP: Listen"); }, 20000);
    }

    // A browser's request; true when the device's answer came back whole
    // within the time.
    bool served(const QByteArray &id, int timeoutMs)
    {
        TTestClient client;
        if (!client.connectTo(port))
            return false;
        client.send(deviceRequest(id));
        const bool closed = QTest::qWaitFor([&] { return client.closed; }, timeoutMs);
        return closed && client.got == TScriptedDevice::standardAnswer(deviceRequest(id));
    }
};

} // namespace

void tst_PtyFlood::realClientIsServedThroughAFlood_data()
{
    QTest::addColumn<bool>("answered");   // else refused with 403 for a foreign host
    QTest::newRow("refused and never closed") << false;
    QTest::newRow("answered and never closed") << true;
}

void tst_PtyFlood::realClientIsServedThroughAFlood()
{
    QFETCH(bool, answered);
    TProgram program;
    QVERIFY(program.start());
    // The limit holds for the program, root or not.
    const QByteArray limit = QByteArray::number(qulonglong(ProgramDescriptors));
    QCOMPARE(descriptorLimits(program.process->processId()), qMakePair(limit, limit));

    std::vector<std::unique_ptr<TRawClient>> flood;
    for (int i = 0; i < Flood; ++i) {
        flood.push_back(std::make_unique<TRawClient>());
        const TRawClient &c = *flood.back();
        const QByteArray id = "f" + QByteArray::number(i);
        QVERIFY2(c.connectTo(program.port), qPrintable(QStringLiteral("flood connection %1").arg(i)));
        QVERIFY(c.send(answered ? deviceRequest(id) : deviceRequest(id, "rebind.example")));
        if (answered) {
            // Each in turn, as one client after another would.
            QVERIFY2(QTest::qWaitFor([&] { return program.device.count("GET /flood?" + id + ' ') == 1; }, 5000),
                     program.log->text().right(3000).constData());
        }
        if (i == Flood / 2)
            QVERIFY2(program.served("during", 10000), program.log->text().right(3000).constData());
    }
    // Every one of them got its answer or its 403, and holds on to it.
    QByteArray first;
    QCOMPARE(flood.front()->readToEnd(first, 100), 0);
    QVERIFY2(first.startsWith(answered ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 403 Forbidden\r\n"), first.constData());
    QCOMPARE(program.device.count("GET /flood?f"), answered ? Flood : 0);

    // Right after the flood, while it still holds its connections, and once
    // it lets them go.
    QVERIFY2(program.served("after", 1000), program.log->text().right(3000).constData());
    flood.clear();
    QVERIFY2(program.served("released", 1000), program.log->text().right(3000).constData());
    QTRY_VERIFY_WITH_TIMEOUT(program.log->contains("TCP: Too many connections, "), 5000);
    QCOMPARE(program.process->state(), QProcess::Running);

    ::kill(pid_t(program.process->processId()), SIGTERM);
    QVERIFY(program.process->waitForFinished(30000));
    QCOMPARE(program.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process->exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_PtyFlood)
#include "tst_pty_flood.moc"
