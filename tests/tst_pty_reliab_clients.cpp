#include "TScriptedDevice.h"
#include "TStreamDevice.h"
#include "TTestRig.h"

#include "gateway/TTCPForm.h"
#include "platform/TResourceLimits.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>

#include <memory>
#include <vector>

// What the running program survives on the client side: a large upload,
// many uploads at once, a thousand clients at once, binary requests and
// clients that leave at any moment of an exchange.
class tst_PtyReliabClients : public QObject
{
    Q_OBJECT
private slots:
    void largeUploadGoesThroughAFileWhileOthersAreServed();
    void thousandClientsAtOnceAreAllServed();
    void idleConnectionFloodLeavesRoomForARealClient();
    void allClientsTogetherAreHeldToTheirMemoryBound_data();
    void allClientsTogetherAreHeldToTheirMemoryBound();
    void binaryRequestsReachTheDeviceByteForByte_data();
    void binaryRequestsReachTheDeviceByteForByte();
    void clientLeavingAtAnyMomentLeavesTheNextUndisturbed_data();
    void clientLeavingAtAnyMomentLeavesTheNextUndisturbed();
};

namespace {

// Resident memory of this process in KiB (VmRSS), -1 when unknown.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// The program on a temporary settings folder, COM7 linked to the device,
// listening on a free TCP port.
struct TRig
{
    TTestRig rig;
    quint16 port = 0;

    bool start(const QString &devicePath, int sendDelay = 20, bool fast = false)
    {
        port = rig.startRelayOnCom7(devicePath, sendDelay, fast);
        return port != 0;
    }
};

QByteArray answerFor(const QByteArray &head)
{
    return TScriptedDevice::standardAnswer(head);
}

} // namespace

void tst_PtyReliabClients::largeUploadGoesThroughAFileWhileOthersAreServed()
{
    // 32 MiB by default: the relay writes a pty at some 1.7 MB/s, one piece
    // of 2048 bytes per transmit-empty and 1 ms timer; MORVANE_STREAM_MIB=1024
    // for the largest body there may be (about ten minutes).
    const qint64 total = qBound(8, qEnvironmentVariableIntValue("MORVANE_STREAM_MIB") > 0
                                       ? qEnvironmentVariableIntValue("MORVANE_STREAM_MIB")
                                       : 32, 1024) * qint64(1024 * 1024);
    TTempRuntimeFolder runtime;   // where the file goes

    TStreamDevice device;   // drains the line, keeps only counts
    QVERIFY(device.isValid());
    device.answer = answerFor;
    TRig rig;
    RegWriteInt(QStringLiteral("TCP\\MaxBody"), qint32(total));
    QVERIFY(rig.start(device.slavePath()));
    // Each client comes while the line is free, and is started at once; no
    // device check comes in between.
    DistForm->TimerCheck.stop();

    const qint64 baseline = residentKiB();
    QVERIFY(baseline > 0);
    qint64 peak = baseline;
    qint64 mostInMemory = 0;
    int mostFiles = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        peak = qMax(peak, residentKiB());
        mostInMemory = qMax(mostInMemory, TCPForm->RequestStore->MemoryUsed);
        mostFiles = qMax(mostFiles, TCPForm->RequestStore->Files);
    });
    sampler.start(20);

    const QByteArray head = "POST /sink HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: stream\r\nContent-Length: "
        + QByteArray::number(total) + "\r\n\r\n";
    QByteArray block(256 * 1024, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7);
    qint64 sent = 0;
    bool holdBack = false;   // the streamer waits a moment, within its pace
    TTestClient streamer;
    auto topUp = [&] {
        while (!holdBack && sent < total && streamer.socket.bytesToWrite() < 1024 * 1024) {
            const qint64 n = qMin<qint64>(block.size(), total - sent);
            streamer.socket.write(block.constData(), n);
            sent += n;
        }
    };
    QObject::connect(&streamer.socket, &QTcpSocket::bytesWritten, topUp);
    QVERIFY(streamer.connectTo(rig.port));
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 1, 5000);
    const qint32 streamerId = TCPForm->LastClientId;
    streamer.socket.write(head);
    topUp();

    // Others arrive while the upload still arrives: they are served at
    // once, while nothing of the upload is on the line.
    QVERIFY(runUntil([&] {
        const TMySocket *record = TCPForm->Clients.FindById(streamerId);
        return record && record->Received > total / 4;
    }, 60000));
    holdBack = true;
    QCOMPARE(runtime.openFiles().size(), 1);
    for (int i = 0; i < 5; ++i) {
        TTestClient other;
        QVERIFY(other.connectTo(rig.port));
        other.send(getRequest("/other", "other-" + QByteArray::number(i)));
        QVERIFY(runUntil([&] { return other.closed; }, 10000));
        QCOMPARE(other.got, answerFor(getRequest("/other", "other-" + QByteArray::number(i))));
    }
    QCOMPARE(device.heads.size(), 5);
    QVERIFY(!device.heads.contains(head));
    QVERIFY(TCPForm->Clients.FindById(streamerId)->Received < head.size() + total);
    const qint64 lineBefore = device.bytesIn;
    holdBack = false;
    topUp();

    // Whole, it goes to the line, and is answered.
    QVERIFY(runUntil([&] { return streamer.closed; }, 60000 + int(total / 2048)));
    QCOMPARE(device.bytesIn - lineBefore, qint64(head.size()) + total);
    QCOMPARE(device.heads.size(), 6);
    QCOMPARE(device.heads.last(), head);
    QCOMPARE(streamer.got, answerFor(head));
    sampler.stop();
    QCOMPARE(mostFiles, 1);
    QCOMPARE(TCPForm->RequestStore->Files, 0);
    QCOMPARE(TCPForm->RequestStore->MemoryUsed, 0);
    QVERIFY(runtime.files().isEmpty());
    QVERIFY(runtime.openFiles().isEmpty());

    // In memory, one request's bound at most; the rest went to the file.
    QVERIFY2(mostInMemory <= TCPForm->RequestStore->RequestMemory, QByteArray::number(mostInMemory));
    const qint64 growthKiB = peak - baseline;
    qInfo("uploaded %lld MiB; at most %lld bytes in memory; resident memory grew by %lld KiB (baseline %lld KiB)",
          total / (1024 * 1024), mostInMemory, growthKiB, baseline);
    QVERIFY2(growthKiB < 64 * 1024, QByteArray::number(growthKiB) + " KiB");
}

void tst_PtyReliabClients::thousandClientsAtOnceAreAllServed()
{
    constexpr int Count = 1000;
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TRig rig;
    QVERIFY(rig.start(device.slavePath(), 10));
    DistForm->TimerCheck.setInterval(1);   // the next waiting client without delay
    const int fdsBefore = openDescriptors();

    std::vector<std::unique_ptr<TTestClient>> clients;
    std::vector<QByteArray> requests;
    for (int i = 0; i < Count; ++i) {
        clients.push_back(std::make_unique<TTestClient>());
        requests.push_back(getRequest("/many", "c" + QByteArray::number(i)));
        TTestClient *c = clients.back().get();
        const QByteArray request = requests.back();
        QObject::connect(&c->socket, &QTcpSocket::connected, c, [c, request] { c->send(request); });
        c->socket.connectToHost(QHostAddress::LocalHost, rig.port);
    }

    int answered = 0;
    for (int i = 0; i < Count; ++i) {
        TTestClient &c = *clients.at(size_t(i));
        QTRY_VERIFY_WITH_TIMEOUT(c.closed, 60000);
        QCOMPARE(c.got, TScriptedDevice::standardAnswer(requests.at(size_t(i))));
        ++answered;
    }
    QCOMPARE(answered, Count);
    QCOMPARE(device.count("GET /many "), Count);
    QVERIFY(!device.overlapped);

    clients.clear();
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->ServerSocket->ClosingConnections(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), fdsBefore, 10000);

    // Still answering.
    TTestClient last;
    QVERIFY(last.connectTo(rig.port));
    last.send(getRequest("/last", "last"));
    QTRY_VERIFY_WITH_TIMEOUT(last.closed, 5000);
    QCOMPARE(last.got, TScriptedDevice::standardAnswer(getRequest("/last", "last")));
}

void tst_PtyReliabClients::idleConnectionFloodLeavesRoomForARealClient()
{
    constexpr int Idle = 3000;
    RaiseDescriptorLimit();   // this process holds both ends
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TRig rig;
    QVERIFY(rig.start(device.slavePath()));
    QCOMPARE(TCPForm->ConnectionLimit, TTCPForm::MaxClients);
    const int fdsBefore = openDescriptors();

    // Connections that never send a byte, far more than the bound.
    std::vector<std::unique_ptr<TTestClient>> idle;
    for (int i = 0; i < Idle; ++i) {
        idle.push_back(std::make_unique<TTestClient>());
        idle.back()->socket.connectToHost(QHostAddress::LocalHost, rig.port);
    }
    QVERIFY(runUntil([] { return TCPForm->LastClientId >= Idle; }, 60000));
    QVERIFY(TCPForm->ServerSocket->ActiveConnections() + TCPForm->ServerSocket->ClosingConnections()
            <= TTCPForm::MaxClients);

    // A real client is served at once, long before any idle one times out.
    TTestClient real;
    QVERIFY(real.connectTo(rig.port));
    real.send(getRequest("/real", "real"));
    QVERIFY(runUntil([&] { return real.closed; }, int(TTCPForm::RequestTimeoutMs) / 2));
    QCOMPARE(real.got, answerFor(getRequest("/real", "real")));
    // Once the crowding is over, the log tells how many had to give way.
    QTRY_VERIFY_WITH_TIMEOUT(DistForm->Memo1->toPlainText().contains(QStringLiteral("TCP: Too many connections, ")),
                             5000);

    // The oldest idle connections were the ones to go: those left are the
    // newest. (A client reset while still connecting tries once more, so
    // more than Idle connections came in all.)
    QVERIFY(TCPForm->Clients.Count() <= TTCPForm::MaxClients);
    for (int i = 0; i < TCPForm->Clients.Count(); ++i)
        QVERIFY(TCPForm->Clients.Item(i)->Id > TCPForm->LastClientId - TTCPForm::MaxClients);

    idle.clear();
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->ServerSocket->ClosingConnections(), 0, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), fdsBefore, 20000);
}

void tst_PtyReliabClients::allClientsTogetherAreHeldToTheirMemoryBound_data()
{
    QTest::addColumn<qsizetype>("firstPart");   // of each request, before the rest
    QTest::newRow("whole requests at once") << qsizetype(-1);
    QTest::newRow("none complete at first") << qsizetype(400 * 1024);
}

void tst_PtyReliabClients::allClientsTogetherAreHeldToTheirMemoryBound()
{
    // Uploads that together pass the memory bound of all (lowered here, so
    // that the line drains them in seconds): the requests never hold more
    // memory than the bound, those past it wait in files, and every request
    // completes and is answered, each with its own, none timed out.
    QFETCH(qsizetype, firstPart);
    constexpr int Count = 6;
    constexpr qsizetype Body = 640 * 1024;
    TTempRuntimeFolder runtime;
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TRig rig;
    QVERIFY(rig.start(device.slavePath(), 10));
    DistForm->TimerCheck.setInterval(1);   // the next waiting client without delay
    TStoredRequest::TBudget &store = *TCPForm->RequestStore;
    store.AllMemory = 2 * 1024 * 1024;
    QVERIFY(Count * Body > store.AllMemory && Body < store.RequestMemory);
    qint64 most = 0;
    int mostFiles = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        most = qMax(most, store.MemoryUsed);
        mostFiles = qMax(mostFiles, store.Files);
    });
    sampler.start(1);

    std::vector<std::unique_ptr<TTestClient>> clients;
    std::vector<QByteArray> requests;
    for (int i = 0; i < Count; ++i) {
        requests.push_back("POST /up HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: up" + QByteArray::number(i)
                           + "\r\nContent-Length: " + QByteArray::number(Body) + "\r\n\r\n"
                           + QByteArray(Body, char('a' + i)));
        clients.push_back(std::make_unique<TTestClient>());
        QVERIFY(clients.back()->connectTo(rig.port));
        clients.back()->send(firstPart < 0 ? requests.back() : requests.back().left(firstPart));
    }
    if (firstPart >= 0) {
        // All of them are read, none complete: the line has seen nothing.
        QVERIFY(runUntil([&] {
            qint64 received = 0;
            for (int i = 0; i < TCPForm->Clients.Count(); ++i)
                received += TCPForm->Clients.Item(i)->Received;
            return received == Count * firstPart;
        }, 10000));
        QVERIFY(device.received.isEmpty());
        QVERIFY(store.Files > 0);
        for (int i = 0; i < Count; ++i)
            clients.at(size_t(i))->send(requests.at(size_t(i)).mid(firstPart));
    }
    for (int i = 0; i < Count; ++i) {
        TTestClient &c = *clients.at(size_t(i));
        QVERIFY2(runUntil([&] { return c.closed; }, 60000), QByteArray::number(i));
        QCOMPARE(c.got, answerFor(requests.at(size_t(i))));
        QVERIFY(device.requests.contains(requests.at(size_t(i))));
    }
    sampler.stop();
    QVERIFY2(most <= store.AllMemory, QByteArray::number(most));
    QVERIFY(mostFiles > 0);
    QCOMPARE(device.count("POST /up "), Count);
    QCOMPARE(store.MemoryUsed, 0);
    QCOMPARE(store.Files, 0);
    QVERIFY(runtime.files().isEmpty());
    QVERIFY(runtime.openFiles().isEmpty());
}

void tst_PtyReliabClients::binaryRequestsReachTheDeviceByteForByte_data()
{
    QTest::addColumn<QByteArray>("request");

    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    auto post = [](const QByteArray &body) {
        return "POST /bin HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    QTest::newRow("every byte value in the body") << post(all);
    QTest::newRow("body of NUL bytes only") << post(QByteArray(3000, '\0'));
    QByteArray big;
    for (int i = 0; i < 200000; ++i)
        big += char((i * 131) >> 3);
    QTest::newRow("200000 binary bytes") << post(big);
}

void tst_PtyReliabClients::binaryRequestsReachTheDeviceByteForByte()
{
    QFETCH(QByteArray, request);
    TStreamDevice device;
    QVERIFY(device.isValid());
    device.keepReceived = true;
    device.answer = [](const QByteArray &) { return QByteArrayLiteral("HTTP/1.1 204 No Content\r\n\r\n"); };
    TRig rig;
    QVERIFY(rig.start(device.slavePath()));
    DistForm->TimerCheck.stop();

    TTestClient client;
    QVERIFY(client.connectTo(rig.port));
    client.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 20000);
    QCOMPARE(client.got, QByteArrayLiteral("HTTP/1.1 204 No Content\r\n\r\n"));
    QCOMPARE(device.received.size(), request.size());
    QVERIFY(device.received == request);
}

void tst_PtyReliabClients::clientLeavingAtAnyMomentLeavesTheNextUndisturbed_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("fast");
    const char *moments[] = {"connected, nothing sent", "half of the head sent",
                             "request sent, no answer yet", "first half of the answer arrived"};
    for (int moment = 0; moment < 4; ++moment) {
        for (const bool reset : {false, true}) {
            for (const bool fast : {false, true}) {
                if (fast && moment < 3)
                    continue;   // the same until an answer arrives
                QTest::addRow("%s, %s%s", moments[moment], reset ? "reset" : "closed",
                              fast ? ", fast answers" : "")
                    << moment << reset << fast;
            }
        }
    }
}

void tst_PtyReliabClients::clientLeavingAtAnyMomentLeavesTheNextUndisturbed()
{
    QFETCH(int, moment);
    QFETCH(bool, reset);
    QFETCH(bool, fast);
    TStreamDevice device;
    QVERIFY(device.isValid());
    bool holdAnswer = true;
    QByteArray heldAnswer;
    device.answer = [&](const QByteArray &head) {
        const QByteArray a = answerFor(head);
        if (!holdAnswer)
            return a;
        heldAnswer = a;
        return moment == 3 ? a.left(a.size() / 2) : QByteArray();
    };
    TRig rig;
    // While half an answer is in, the line must not go quiet for the send
    // delay before the client has left: a long delay keeps that moment open
    // however slow the machine, and the test ends the exchange itself.
    QVERIFY(rig.start(device.slavePath(), moment == 3 ? 60000 : 20, fast));
    DistForm->TimerCheck.stop();

    {
        TTestClient leaving;
        QVERIFY(leaving.connectTo(rig.port));
        QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 1, 5000);
        const QByteArray request = getRequest("/leave", "leaving");
        if (moment == 1) {
            // Half a request is held in the gateway; the line never sees it.
            leaving.send(request.left(request.size() / 2));
            QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Item(0)->Received, request.size() / 2, 5000);
            QCOMPARE(device.bytesIn, 0);
        } else if (moment >= 2) {
            leaving.send(request);
            QTRY_VERIFY_WITH_TIMEOUT(!heldAnswer.isEmpty(), 5000);
        }
        if (moment == 3) {
            QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(2), 5000);
            // Held for the client, or passed on where answers end by their
            // framing.
            if (fast)
                QTRY_COMPARE_WITH_TIMEOUT(leaving.got.size(), heldAnswer.size() / 2, 5000);
            else
                QTRY_COMPARE_WITH_TIMEOUT(DistForm->Ledger.Held().size(), heldAnswer.size() / 2, 5000);
            DistForm->TimerEnd.stop();   // the rest is still to come
        }
        if (reset) {
            leaving.reset();
        } else {
            leaving.socket.disconnectFromHost();
            if (moment >= 2) {
                // The end of its stream after a whole request may be a
                // half-close: it stays until its answer has gone out.
                QTest::qWait(50);
                QCOMPARE(TCPForm->Clients.Count(), 1);
            }
        }
        if (reset || moment < 2)
            QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 5000);
    }

    // The device finishes what it was asked.
    if (moment == 2)
        device.write(heldAnswer);
    if (moment == 3) {
        const qint64 total = device.bytesWritten() + heldAnswer.size() - heldAnswer.size() / 2;
        device.write(heldAnswer.mid(heldAnswer.size() / 2));
        if (fast) {
            // Complete by its framing: the line is free at once.
            QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 5000);
        } else {
            // All of it taken by the relay: held for a client that is still
            // there (a half-close), read and dropped for one that is gone.
            QTRY_VERIFY_WITH_TIMEOUT(device.bytesWritten() >= total && !DistForm->LineStillTalking(), 5000);
            QCOMPARE(DistForm->Ledger.Held().size(), reset ? 0 : heldAnswer.size());
            DistForm->TimerEnd.stop();
            DistForm->TimerEndTimer();
        }
        TCPForm->SendDelay = 20;
    }
    if (moment == 2) {
        // The relay waits out the abandoned request (ticks driven here).
        for (int tick = 0; tick < 60 && DistForm->RelayState == 1; ++tick) {
            DistForm->TimerEnd.stop();
            DistForm->TimerEndTimer();
            QCoreApplication::processEvents();
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 5000);
    QCOMPARE(DistForm->ActiveClient, 0);

    holdAnswer = false;
    TTestClient next;
    QVERIFY(next.connectTo(rig.port));
    const QByteArray request = getRequest("/next", "next");
    next.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(next.closed, 5000);
    QCOMPARE(next.got, answerFor(request));
    QCOMPARE(device.heads.size(), moment >= 2 ? 2 : 1);
    QCOMPARE(device.heads.last(), request);
}

QTEST_MAIN(tst_PtyReliabClients)
#include "tst_pty_reliab_clients.moc"
