// The built program with few descriptors (a limit of 48 or 64 open files),
// flooded with far more connections than that: connections that each get
// their answer or their 403 page and then never close, while a real client
// is served during the flood, within a second after it and after the flood
// lets go, and the event log says how many connections had to give way; and
// idle connections, while a slow download still in the program's buffer
// arrives whole.

#include "TMorvaneProcess.h"
#include "TRawClient.h"
#include "TScriptedDevice.h"
#include "TStreamDevice.h"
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
    void slowDownloadSurvivesAFloodOfIdleConnections();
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

    // devicePath: the device's line, this program's own scripted device
    // unless given.
    bool start(rlim_t descriptors = ProgramDescriptors, QString devicePath = {})
    {
        port = freeTcpPort();
        if (devicePath.isEmpty())
            devicePath = device.slavePath();
        if (!device.isValid() || port == 0)
            return false;
        // Fast answers: each ends at its Content-Length, not after a silence.
        if (!home.relayTo(port, devicePath,
                          {{QStringLiteral("TCP\\Delay"), "20"}, {QStringLiteral("Relay\\Fast"), "1"}}))
            return false;
        process = home.start(true, {}, {}, [descriptors] {
            const rlimit few {descriptors, descriptors};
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

void tst_PtyFlood::slowDownloadSurvivesAFloodOfIdleConnections()
{
    // A client downloads 8 MB and reads slowly: most of the answer is still
    // in the program's buffer when its connection is closed (the answer is
    // complete by its length). Then, at 64 descriptors, idle connections
    // come, far more than fit: they give way to one another, oldest first,
    // and the download arrives whole.
    constexpr rlim_t Descriptors = 64;
    constexpr int Idle = 40;
    const QByteArray body = [] {
        QByteArray b(8'000'000, Qt::Uninitialized);
        for (qsizetype i = 0; i < b.size(); ++i)
            b[i] = char('a' + i % 23);
        return b;
    }();
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
        + body;
    TStreamDevice device;   // writes the answer as the line takes it
    QVERIFY(device.isValid());
    device.answer = [&answer](const QByteArray &head) {
        return head.startsWith("GET /big ") ? answer : TScriptedDevice::standardAnswer(head);
    };
    TProgram program;
    QVERIFY(program.start(Descriptors, device.slavePath()));

    TRawClient download;
    const int small = 4096;   // little room at the client: the answer waits in the program
    ::setsockopt(download.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QVERIFY(download.connectTo(program.port));
    QVERIFY(download.send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // The whole answer has left the device: the program holds what the
    // client has not taken.
    QVERIFY2(QTest::qWaitFor([&] { return device.bytesWritten() >= answer.size(); }, 60000),
             program.log->text().right(2000).constData());
    QTest::qWait(200);

    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < Idle; ++i) {
        idle.push_back(std::make_unique<TRawClient>());
        QVERIFY(idle.back()->connectTo(program.port));
        QTest::qWait(10);   // one by one, as they are taken
    }
    QTRY_VERIFY_WITH_TIMEOUT(program.log->contains("TCP: Too many connections, "), 5000);
    // The oldest idle ones went; the newest are still open.
    QByteArray got;
    QCOMPARE(idle.front()->readToEnd(got, 1000), ECONNRESET);
    QCOMPARE(idle.back()->readToEnd(got, 100), -1);

    got.clear();
    QCOMPARE(download.readToEnd(got, 60000), 0);
    QCOMPARE(got.size(), answer.size());
    QVERIFY(got == answer);
    QVERIFY(program.served("after", 5000));
}

QTEST_GUILESS_MAIN(tst_PtyFlood)
#include "tst_pty_flood.moc"
