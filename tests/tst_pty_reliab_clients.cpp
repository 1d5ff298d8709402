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

// What the running program survives on the client side: a client that
// streams without end, a thousand clients at once, binary requests and
// clients that leave at any moment of an exchange.
class tst_PtyReliabClients : public QObject
{
    Q_OBJECT
private slots:
    void endlessClientIsSlowedDownWhileOthersWait();
    void thousandClientsAtOnceAreAllServed();
    void idleConnectionFloodLeavesRoomForARealClient();
    void allClientsTogetherAreHeldToTheirBound_data();
    void allClientsTogetherAreHeldToTheirBound();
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

void tst_PtyReliabClients::endlessClientIsSlowedDownWhileOthersWait()
{
    // 32 MiB by default: the relay writes a pty at some 1.7 MB/s, one piece
    // of 2048 bytes per transmit-empty and 1 ms timer; MORVANE_STREAM_MIB=1024
    // for the full gigabyte (about ten minutes).
    const qint64 total = qMax(8, qEnvironmentVariableIntValue("MORVANE_STREAM_MIB") > 0
                                      ? qEnvironmentVariableIntValue("MORVANE_STREAM_MIB")
                                      : 32) * qint64(1024 * 1024);
    TStreamDevice device;   // drains the line, keeps only counts
    QVERIFY(device.isValid());
    device.answer = answerFor;
    TRig rig;
    QVERIFY(rig.start(device.slavePath()));
    DistForm->TimerCheck.setInterval(1);   // the next waiting client without delay

    const qint64 baseline = residentKiB();
    QVERIFY(baseline > 0);
    qint64 peak = baseline;
    QTimer sampler;
    // The streamer's bytes held by the program (gateway and relay together).
    qsizetype mostWaiting = 0;
    qint32 streamerId = -1;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        peak = qMax(peak, residentKiB());
        qsizetype waiting = DistForm->RequestBuf.size();
        if (const TMySocket *record = TCPForm->Clients.FindById(streamerId))
            waiting += record->Request.size();
        mostWaiting = qMax(mostWaiting, waiting);
    });
    sampler.start(20);

    const QByteArray head = "POST /sink HTTP/1.1\r\nX-Req-Id: stream\r\nContent-Length: "
        + QByteArray::number(total) + "\r\n\r\n";
    QByteArray block(256 * 1024, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7);
    qint64 sent = 0;
    bool pausedSeen = false;
    TTestClient streamer;
    auto topUp = [&] {
        while (sent < total && streamer.socket.bytesToWrite() < 1024 * 1024) {
            const qint64 n = qMin<qint64>(block.size(), total - sent);
            streamer.socket.write(block.constData(), n);
            sent += n;
        }
        for (int i = 0; i < TCPForm->ServerSocket->ActiveConnections(); ++i)
            pausedSeen = pausedSeen || TCPForm->ServerSocket->Connections(i)->ReadPaused();
    };
    QObject::connect(&streamer.socket, &QTcpSocket::bytesWritten, topUp);
    QVERIFY(streamer.connectTo(rig.port));
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 1, 5000);
    streamerId = TCPForm->LastClientId;
    streamer.socket.write(head);
    topUp();

    // Others arrive while the stream runs: they are taken in and wait.
    QVERIFY(runUntil([&] { return device.bytesIn > total / 4; }, 60000 + int(total / 4096)));
    std::vector<std::unique_ptr<TTestClient>> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(std::make_unique<TTestClient>());
        QVERIFY(others.back()->connectTo(rig.port));
        others.back()->send(getRequest("/other", "other-" + QByteArray::number(i)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 6, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(TCPForm->Clients.FirstPendingClient() > 0, 10000);
    QVERIFY(device.bytesIn < total);

    QVERIFY(runUntil([&] { return streamer.closed; }, 60000 + int(total / 2048)));
    QVERIFY(device.bytesIn >= qint64(head.size()) + total);
    QCOMPARE(device.heads.first(), head);
    QCOMPARE(streamer.got, answerFor(head));
    for (int i = 0; i < 5; ++i) {
        TTestClient &c = *others.at(size_t(i));
        QTRY_VERIFY_WITH_TIMEOUT(c.closed, 10000);
        QCOMPARE(c.got, answerFor(getRequest("/other", "other-" + QByteArray::number(i))));
    }
    QCOMPARE(device.heads.size(), 6);
    sampler.stop();
    QVERIFY(pausedSeen);

    // Two clients' worth of waiting bytes, their buffers and the system's
    // receive buffer fit well within 64 MiB; without the pause the relay
    // held most of the stream.
    // One read's worth beyond the bound at most: a read that drains the
    // system's buffers whole would overshoot it by megabytes.
    QVERIFY2(mostWaiting <= TTCPForm::MaxWaitingRequestBytes + 512 * 1024,
             QByteArray::number(qint64(mostWaiting)));
    const qint64 growthKiB = peak - baseline;
    qInfo("streamed %lld MiB; at most %lld bytes waited; resident memory grew by %lld KiB (baseline %lld KiB)",
          total / (1024 * 1024), qint64(mostWaiting), growthKiB, baseline);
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

void tst_PtyReliabClients::allClientsTogetherAreHeldToTheirBound_data()
{
    QTest::addColumn<qsizetype>("firstPart");   // of each request, before the rest
    QTest::newRow("whole requests at once") << qsizetype(-1);
    // None complete at first: nothing could drain if no one were read.
    QTest::newRow("none complete at first") << qsizetype(400 * 1024);
}

void tst_PtyReliabClients::allClientsTogetherAreHeldToTheirBound()
{
    // Uploads that together pass the bound of all (lowered here, so that the
    // line drains them in seconds): the program holds no more than the bound
    // and one read of each client, yet every request completes and is
    // answered, none timed out.
    QFETCH(qsizetype, firstPart);
    constexpr int Count = 6;
    constexpr qsizetype Body = 640 * 1024;
    TScriptedDevice device;
    QVERIFY(device.isValid());
    TRig rig;
    QVERIFY(rig.start(device.slavePath(), 10));
    DistForm->TimerCheck.setInterval(1);   // the next waiting client without delay
    TCPForm->AllWaitingLimit = 2 * 1024 * 1024;
    static_assert(Count * Body > 2 * 1024 * 1024 && Body < TTCPForm::MaxWaitingRequestBytes);
    const auto allWaiting = [] {
        qsizetype n = DistForm->RequestBuf.size();
        for (int i = 0; i < TCPForm->Clients.Count(); ++i)
            n += TCPForm->Clients.Item(i)->Request.size() + TCPForm->Clients.Item(i)->Held.size();
        return n;
    };
    const auto paused = [] {
        int n = 0;
        for (int i = 0; i < TCPForm->ServerSocket->ActiveConnections(); ++i)
            n += TCPForm->ServerSocket->Connections(i)->ReadPaused() ? 1 : 0;
        return n;
    };
    qsizetype most = 0;
    int mostPaused = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        most = qMax(most, allWaiting());
        mostPaused = qMax(mostPaused, paused());
    });
    sampler.start(1);

    std::vector<std::unique_ptr<TTestClient>> clients;
    std::vector<QByteArray> requests;
    for (int i = 0; i < Count; ++i) {
        requests.push_back("POST /up HTTP/1.1\r\nX-Req-Id: up" + QByteArray::number(i)
                           + "\r\nContent-Length: " + QByteArray::number(Body) + "\r\n\r\n"
                           + QByteArray(Body, char('a' + i)));
        clients.push_back(std::make_unique<TTestClient>());
        QVERIFY(clients.back()->connectTo(rig.port));
        clients.back()->send(firstPart < 0 ? requests.back() : requests.back().left(firstPart));
    }
    if (firstPart >= 0) {
        // Only the oldest is still read; then everyone sends the rest.
        QVERIFY(runUntil([&] { return paused() == Count - 1; }, 10000));
        QVERIFY(device.requests.isEmpty());
        for (int i = 0; i < Count; ++i)
            clients.at(size_t(i))->send(requests.at(size_t(i)).mid(firstPart));
    }
    for (int i = 0; i < Count; ++i) {
        TTestClient &c = *clients.at(size_t(i));
        QVERIFY2(runUntil([&] { return c.closed; }, 60000), QByteArray::number(i));
        QCOMPARE(c.got, answerFor(requests.at(size_t(i))));
    }
    QVERIFY(mostPaused >= Count - 2);   // all but the one served and the oldest incomplete
    QVERIFY2(most <= TCPForm->AllWaitingLimit + Count * 256 * 1024, QByteArray::number(qint64(most)));
    QCOMPARE(device.count("POST /up "), Count);
}

void tst_PtyReliabClients::binaryRequestsReachTheDeviceByteForByte_data()
{
    QTest::addColumn<QByteArray>("request");

    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    auto post = [](const QByteArray &body) {
        return "POST /bin HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: "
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
