// The whole program in front of the simulated device reading as a small
// device does, with a head buffer of 64 KiB that drops a longer head and
// reads on: every request reaches the line whole and only once all of it
// has arrived, in a form the device holds, or not at all. No hidden request
// runs, no client gets bytes of another's request or answer, an upload cut
// at any point leaves nothing on the line, a body too large is refused at
// once, a body still arriving holds up no one, and a large upload waits in
// a private file that goes with it.

#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "TDeviceSimulator.h"

#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "platform/TTickCount.h"
#include "relay/TDistForm.h"
#include "settings/UtilsRegistry.h"

#include <QPlainTextEdit>

class tst_PtyStoreForward : public QObject
{
    Q_OBJECT
private slots:
    void headsReachTheDeviceAsItHoldsThem_data();
    void headsReachTheDeviceAsItHoldsThem();
    void uploadCutAtAnyPointLeavesNothingOnTheLine_data();
    void uploadCutAtAnyPointLeavesNothingOnTheLine();
    void bodyTooLargeIsRefusedAtOnce_data();
    void bodyTooLargeIsRefusedAtOnce();
    void slowBodyHoldsUpNoOne();
    void largeUploadWaitsInAPrivateFileThatGoesWithIt();
};

namespace {

struct TStoreBench
{
    TTempRuntimeFolder runtime;
    TDeviceSimulator sim;
    TTestRig rig;
    quint16 port = 0;
    QList<QByteArray> heard;   // "METHOD target" as the device read them, "?" for what it refused

    // settings: more "Key\\Name" values, written before the program starts.
    bool start(const QList<std::pair<QString, QByteArray>> &settings = {})
    {
        sim.setBaudRate(0);
        sim.setHeadLimit(64 * 1024);
        QObject::connect(&sim, &TDeviceSimulator::requestReceived, &sim,
                         [this](const QByteArray &method, const QByteArray &target) {
                             if (target != "/id.txt")   // the device check's probes
                                 heard << (method.isEmpty() ? QByteArray("?") : method + ' ' + target);
                         });
        if (!sim.start())
            return false;
        for (const auto &[key, value] : settings)
            RegWriteStr(key, value);
        // Answers end by their framing: an exchange takes what the line takes.
        port = rig.startRelayOnCom7(sim.slavePath(), 100, 1);
        DistForm->TimerCheck.setInterval(1);   // the next waiting client without delay
        return port != 0;
    }

    // A client's whole exchange: what it got until the connection closed.
    QByteArray exchange(const QByteArray &request, int timeoutMs = 20000) const
    {
        TTestClient client;
        if (!client.connectTo(port))
            return "no connection";
        client.send(request);
        if (!runUntil([&] { return client.closed; }, timeoutMs))
            return "not closed: " + client.got.left(200);
        return client.got;
    }

    bool logged(const QString &text) const { return DistForm->Memo1->toPlainText().contains(text); }

    // Nothing of any request left behind in the gateway.
    bool nothingHeld() const
    {
        return runUntil([] { return TCPForm->Clients.Count() == 0; }, 5000) && TCPForm->RequestStore->Files == 0
            && TCPForm->RequestStore->MemoryUsed == 0 && runtime.files().isEmpty() && runtime.openFiles().isEmpty();
    }
};

QByteArray echo(const QByteArray &id, const QByteArray &body, const QByteArray &fields = {})
{
    return "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: " + id + "\r\n" + fields
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// What the device answers a POST /echo: the body, and the id.
bool isEcho(const QByteArray &answer, const QByteArray &id, const QByteArray &body)
{
    const QByteArray head = answer.left(answer.indexOf("\r\n\r\n") + 2);
    return answer.startsWith("HTTP/1.1 200 ") && head.contains("\r\nX-Req-Id: " + id + "\r\n")
        && head.count("X-Req-Id: ") == 1 && answer.size() == head.size() + 2 + body.size()
        && answer.endsWith(body);
}

QByteArray bodyOf(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(i * 7 + (i >> 11));
    return out;
}

const QByteArray Hidden = "GET /hidden-smuggled HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: H\r\n\r\n";

// A head of `bytes` bytes as the client sends it, its lines `line`, each
// ended by `end` (a bare LF, or CR LF), with a body that is a request of its
// own.
QByteArray headHiding(qsizetype bytes, const QByteArray &line, const QByteArray &end)
{
    QByteArray head = "POST /echo HTTP/1.1" + end + "Host: localhost" + end + "X-Req-Id: A" + end
        + "Content-Length: " + QByteArray::number(Hidden.size()) + end;
    while (head.size() + line.size() + end.size() + 3 + 2 * end.size() < bytes)
        head += line + end;
    head += "z:" + QByteArray(bytes - head.size() - 2 - 2 * end.size(), 'z') + end + end;
    return head + Hidden;
}

} // namespace

void tst_PtyStoreForward::headsReachTheDeviceAsItHoldsThem_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("passes");
    // 65 535 bytes with bare LF ends: some 87 KB once every line end is CR LF.
    const QByteArray overlong = headHiding(65535, "x:", "\n");
    QCOMPARE(overlong.indexOf("\n\n") + 2, 65535);
    QTest::newRow("a 65535-byte LF head, 87 KB on the line") << overlong << false;
    // 60 000 bytes with long lines: under 64 KiB on the line too.
    QTest::newRow("a 60000-byte LF head, 61 KB on the line")
        << headHiding(60000, "X-Filler: " + QByteArray(60, 'f'), "\n") << true;
    const QByteArray exact = headHiding(65536, "X-Filler: " + QByteArray(60, 'f'), "\r\n");
    QCOMPARE(exact.indexOf("\r\n\r\n") + 4, 65536);
    QTest::newRow("a CR LF head of exactly 64 KiB") << exact << true;
    QTest::newRow("a CR LF head one byte over") << headHiding(65537, "X-Filler: " + QByteArray(60, 'f'), "\r\n")
                                                << false;
}

void tst_PtyStoreForward::headsReachTheDeviceAsItHoldsThem()
{
    // A device that holds 64 KiB of head would drop a longer one and run the
    // request hidden in its body. Either the head reaches it within what it
    // holds (the hidden request is then only A's body, echoed), or the
    // gateway refuses it and the device hears nothing of it.
    QFETCH(QByteArray, request);
    QFETCH(bool, passes);
    TStoreBench bench;
    QVERIFY2(bench.start(), qPrintable(bench.sim.lastError()));

    const QByteArray a = bench.exchange(request);
    if (passes) {
        QVERIFY2(isEcho(a, "A", Hidden), a.left(200).constData());
        QCOMPARE(bench.heard, QList<QByteArray>{"POST /echo"});
        QVERIFY(bench.sim.bytesReceived() <= 65536 + Hidden.size() + 1000);   // probes aside
    } else {
        QCOMPARE(a, TTCPForm::BadRequestPage());
        QVERIFY(bench.logged(QStringLiteral("Bad request: a head over 64 KiB as written to the device")));
        QCOMPARE(bench.heard, QList<QByteArray>());
    }
    const QByteArray b = bench.exchange(getRequest("/", "B"));
    QVERIFY2(b.startsWith("HTTP/1.1 200 ") && b.contains("\r\nX-Req-Id: B\r\n") && b.count("X-Req-Id") == 1,
             b.left(200).constData());
    QVERIFY(!bench.heard.contains("GET /hidden-smuggled"));
    QVERIFY(!bench.heard.contains("?"));
    QVERIFY(bench.nothingHeld());
}

void tst_PtyStoreForward::uploadCutAtAnyPointLeavesNothingOnTheLine_data()
{
    QTest::addColumn<qsizetype>("sent");
    QTest::addColumn<bool>("reset");
    const qsizetype head = echo("up", QByteArray(5 * 1024 * 1024, 'u')).indexOf("\r\n\r\n") + 4;
    const qsizetype memory = TStoredRequest::TBudget().RequestMemory;
    const QList<std::pair<const char *, qsizetype>> points = {
        {"inside the head", 30},
        {"at the end of the head", head},
        {"one byte of the body", head + 1},
        {"just below the memory bound", memory - 1000},
        {"just past the memory bound", memory + 1000},
        {"all but the last byte", head + 5 * 1024 * 1024 - 1},
    };
    for (const auto &[name, sent] : points)
        for (const bool reset : {false, true})
            QTest::addRow("%s, %s", name, reset ? "reset" : "closed") << sent << reset;
}

void tst_PtyStoreForward::uploadCutAtAnyPointLeavesNothingOnTheLine()
{
    // The upload's client goes away before all of it came: nothing of it
    // reaches the device. The victim's request that follows is read as its
    // own, and a later client gets nothing of the victim's.
    QFETCH(qsizetype, sent);
    QFETCH(bool, reset);
    TStoreBench bench;
    QVERIFY2(bench.start(), qPrintable(bench.sim.lastError()));

    const QByteArray upload = echo("up", bodyOf(5 * 1024 * 1024));
    {
        TTestClient up;
        QVERIFY(up.connectTo(bench.port));
        up.socket.write(upload.left(sent));
        QVERIFY(runUntil([&] { return up.socket.bytesToWrite() == 0; }, 20000));
        QVERIFY(runUntil([&] {
            return TCPForm->Clients.Count() == 1 && TCPForm->Clients.Item(0)->Received == sent;
        }, 20000));
        if (reset)
            up.reset();
        else
            up.socket.disconnectFromHost();
        QVERIFY(bench.nothingHeld());
        QVERIFY(!up.got.startsWith("HTTP/1.1 200"));
    }

    const QByteArray secret = "session=VICTIM-SECRET";
    const QByteArray victim = bench.exchange(echo("V", "victim's own", "Cookie: " + secret + "\r\n"));
    QVERIFY2(isEcho(victim, "V", "victim's own"), victim.left(300).constData());
    const QByteArray later = bench.exchange(getRequest("/", "C"));
    QVERIFY2(later.startsWith("HTTP/1.1 200 ") && later.contains("\r\nX-Req-Id: C\r\n"), later.left(300).constData());
    QVERIFY(!later.contains("VICTIM"));
    QVERIFY(!later.contains("X-Req-Id: V"));
    QCOMPARE(bench.heard, (QList<QByteArray>{"POST /echo", "GET /"}));
    QVERIFY(bench.nothingHeld());
}

void tst_PtyStoreForward::bodyTooLargeIsRefusedAtOnce_data()
{
    QTest::addColumn<QByteArray>("maxBody");   // "TCP\MaxBody"; empty: not set
    QTest::addColumn<QByteArray>("length");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<bool>("refused");
    QTest::newRow("a trillion bytes") << QByteArray() << QByteArray("1000000000000") << QByteArray() << true;
    QTest::newRow("past 64 bits") << QByteArray() << QByteArray("99999999999999999999999") << QByteArray()
                                  << true;
    QTest::newRow("a trillion bytes, asking for 100 Continue")
        << QByteArray() << QByteArray("1000000000000") << QByteArray("Expect: 100-continue\r\n") << true;
    QTest::newRow("one byte over the default") << QByteArray() << QByteArray("67108865") << QByteArray() << true;
    QTest::newRow("one byte over a lowered maximum") << QByteArray("1000") << QByteArray("1001") << QByteArray()
                                                     << true;
    QTest::newRow("a lowered maximum exactly") << QByteArray("1000") << QByteArray("1000") << QByteArray()
                                               << false;
}

void tst_PtyStoreForward::bodyTooLargeIsRefusedAtOnce()
{
    // Decided on the head: the client gets the 413 page before it sends a
    // byte of its body, and the device hears nothing of it.
    QFETCH(QByteArray, maxBody);
    QFETCH(QByteArray, length);
    QFETCH(QByteArray, fields);
    QFETCH(bool, refused);
    TStoreBench bench;
    QList<std::pair<QString, QByteArray>> settings;
    if (!maxBody.isEmpty())
        settings.append({QStringLiteral("TCP\\MaxBody"), maxBody});
    QVERIFY2(bench.start(settings), qPrintable(bench.sim.lastError()));

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: L\r\n" + fields + "Content-Length: " + length
                + "\r\n\r\n");
    if (refused) {
        QVERIFY(runUntil([&] { return client.closed; }, 5000));
        QCOMPARE(client.got, TTCPForm::ContentTooLargePage());
        QVERIFY(bench.logged(QStringLiteral("TCP: 127.0.0.1 Request body too large: a body of ")));
        QCOMPARE(bench.heard, QList<QByteArray>());
        QVERIFY(bench.nothingHeld());
        return;
    }
    const QByteArray body = bodyOf(length.toInt());
    client.send(body);
    QVERIFY(runUntil([&] { return client.closed; }, 10000));
    QVERIFY2(isEcho(client.got, "L", body), client.got.left(200).constData());
}

void tst_PtyStoreForward::slowBodyHoldsUpNoOne()
{
    // A body that comes slowly, as long as it keeps the pace, holds no part
    // of the line: clients that come meanwhile are each served in their own
    // exchange, and the slow one is written whole once it is in.
    TStoreBench bench;
    QVERIFY2(bench.start(), qPrintable(bench.sim.lastError()));
    const QByteArray body = bodyOf(50'000);
    const QByteArray slow = echo("S", body);
    TTestClient s;
    QVERIFY(s.connectTo(bench.port));
    const qsizetype head = slow.indexOf("\r\n\r\n") + 4;
    qsizetype sent = 0;
    for (int round = 0; round < 3; ++round) {
        const qsizetype piece = head + 1100 * (round + 1) - sent;
        s.send(slow.mid(sent, piece));
        sent += piece;
        QVERIFY(runUntil([&] { return TCPForm->Clients.Count() >= 1 && TCPForm->Clients.Item(0)->Received == sent; },
                         5000));
        const QByteArray id = "O" + QByteArray::number(round);
        const QByteArray other = bench.exchange(getRequest("/", id));
        QVERIFY2(other.startsWith("HTTP/1.1 200 ") && other.contains("\r\nX-Req-Id: " + id + "\r\n"),
                 other.left(200).constData());
        // Its time passes by: the window starts afresh with each 1100 bytes.
        TCPForm->ExpireRequests(GetTickCount() + TBodyPace::WindowMs - 1000);
        QVERIFY(!s.closed);
    }
    QCOMPARE(bench.heard, (QList<QByteArray>{"GET /", "GET /", "GET /"}));
    s.send(slow.mid(sent));
    QVERIFY(runUntil([&] { return s.closed; }, 10000));
    QVERIFY2(isEcho(s.got, "S", body), s.got.left(200).constData());
    QCOMPARE(bench.heard.last(), QByteArray("POST /echo"));
    QVERIFY(bench.nothingHeld());
}

void tst_PtyStoreForward::largeUploadWaitsInAPrivateFileThatGoesWithIt()
{
    // 5 MB at full speed: past the memory bound of a request it goes to a
    // file in the user's runtime folder that only the user may read, the
    // device gets it whole once all of it is in and echoes it whole, and the
    // file is gone afterwards.
    TStoreBench bench;
    QVERIFY2(bench.start(), qPrintable(bench.sim.lastError()));
    const QByteArray body = bodyOf(5'000'000);
    const QByteArray request = echo("big", body);
    // Where the system makes it without a name, the file is still one of
    // the runtime folder's, and this process holds it open.
    QString fileSeen;
    QFileDevice::Permissions modeSeen;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const QStringList open = bench.runtime.openFiles();
        if (fileSeen.isEmpty() && !open.isEmpty()) {
            fileSeen = QFileInfo(open.first()).symLinkTarget();
            modeSeen = QFile::permissions(open.first());
        }
    });
    sampler.start(1);

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.socket.write(request);
    QVERIFY(runUntil([&] { return client.closed; }, 60000));
    sampler.stop();
    QVERIFY2(isEcho(client.got, "big", body), client.got.left(200).constData());
    QCOMPARE(bench.heard, QList<QByteArray>{"POST /echo"});

    QVERIFY(!fileSeen.isEmpty());
    QVERIFY(bench.runtime.openFiles().isEmpty());
    QCOMPARE(modeSeen, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                           | QFileDevice::WriteUser);
    QVERIFY(bench.nothingHeld());
}

QTEST_MAIN(tst_PtyStoreForward)
#include "tst_pty_storeforward.moc"
