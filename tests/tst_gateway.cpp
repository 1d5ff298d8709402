// The TCP gateway on its own, with real clients on the loopback interface. A
// small stand-in main form records the event messages that the gateway posts,
// so no relay reacts to them.

#include "TSocketReset.h"
#include "TTestRig.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TMessageQueue.h"
#include "platform/TServerSocket.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QLineEdit>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// The two parts of a message that the tests compare. For data and closed messages wParam is the
// client's id, for accept messages it is 0.
struct TPosted { int msg; qintptr wParam; };

// Stands in for the main window: keeps every event message it receives.
class TMessageRecorder final : public QObject
{
public:
    // Kept in order of arrival. Tests clear it to count only what a later step posts.
    std::vector<TPosted> messages;

    int count(int msg, qintptr wParam) const
    {
        return int(std::count_if(messages.begin(), messages.end(), [&](const TPosted &p) {
            return p.msg == msg && p.wParam == wParam;
        }));
    }
    // Ignores wParam, for checks that no client at all caused such a message.
    int count(int msg) const
    {
        return int(std::count_if(messages.begin(), messages.end(),
                                 [&](const TPosted &p) { return p.msg == msg; }));
    }

protected:
    // The cast to TMessage is valid only for event types in the application's own range, so the
    // range check must come first. Everything else goes to QObject, which needs its own events.
    bool event(QEvent *e) override
    {
        const int type = int(e->type());
        if (type < WM_SV_RESTART || type > WM_SV_SHOW)
            return QObject::event(e);
        auto *m = static_cast<TMessage *>(e);
        messages.push_back({m->Msg, m->WParam});
        return true;
    }
};

// A bare gateway listening on a free port, its messages recorded.
struct TGatewayFixture
{
    // Declared before the gateway and therefore destroyed after it.
    TMessageRecorder main;
    TTCPForm tcp;

    TGatewayFixture()
    {
        SetMainForm(&main);
        // Port 0 lets the system pick a free port, so tests do not collide with a running gateway;
        // port() then asks the socket which one it got.
        tcp.TcpPort = 0;
        tcp.RestartListener();
    }
    // This body runs before the members are destroyed, so the main form is already unset when the
    // gateway goes. AppClosing is reset here too, because a failed check leaves a test early and
    // would carry the flag into the next one.
    ~TGatewayFixture() { SetMainForm(nullptr); AppClosing = false; }

    quint16 port() const { return tcp.ServerSocket->LocalPort(); }
    // Delivers everything posted so far.
    void drain() { QCoreApplication::sendPostedEvents(); }
};

// Success means only that the client side is connected. The gateway's record follows once the
// event loop runs, which is why the tests wait for Clients.Count() with QTRY_COMPARE before they
// use it.
bool connectClient(QTcpSocket &client, quint16 port,
                   const QHostAddress &host = QHostAddress::LocalHost)
{
    client.connectToHost(host, port);
    return client.waitForConnected(5000);
}

// Reads until the server closes the connection, running the event loop
// meanwhile so that the gateway can go on sending.
QByteArray readToEnd(QTcpSocket &client, int timeoutMs = 30000)
{
    QByteArray got;
    // Reading in every round also empties a client's limited read buffer, without which no more
    // data would be taken in.
    const bool closed = QTest::qWaitFor([&] {
        got += client.readAll();
        return client.state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
    if (!closed)
        qWarning("the server did not close the connection");
    // Picks up what arrived together with the close. After a timeout the partial data is returned
    // as well, and the caller's comparison then fails.
    got += client.readAll();
    return got;
}

} // namespace

class tst_Gateway : public QObject
{
    Q_OBJECT
private slots:
    void constructorFillsTheSettingsFields();
    void loadSettingsReadsStoreOrDefaults();
    void saveSettingsParsesTheEditBoxes_data();
    void saveSettingsParsesTheEditBoxes();

    void firstClientGetsIdOneAndIdsWrapAfterLargest();
    void requestIsAnnouncedOnceComplete();
    void takeRequestForUnknownIdLeavesTheCount();
    void bytesReadWhileClosingAreDiscarded();
    void sendResponseResultCodes();
    void emptyAnswerLeavesTheConnectionOpen();
    void answerIsDeliveredAndTheRecordGoesAtOnce();
    void largeAnswerToSlowReaderArrivesWhole();
    void closingConnectionThatNeverReadsIsAbortedAfterTheTimeout();
    void socketErrorPostsClosedTwice();
    void restartDropsClientsSilentlyAndIdsKeepCounting();
    void portInUseLeavesTheGatewayOff();
    void ipv6LoopbackClientIsServed();

private:
    TTempConfigHome m_config;   // settings never touch the user's own
};

void tst_Gateway::constructorFillsTheSettingsFields()
{
    TFormParams params;
    FormParams = &params;
    // Both texts differ from the defaults, so a constructor that left the boxes alone would be
    // noticed.
    params.EditTCPPort->setText(QStringLiteral("1"));
    params.EditTCPSendDelay->setText(QStringLiteral("2"));
    {
        TTCPForm tcp;
        QCOMPARE(params.EditTCPPort->text(), QStringLiteral("24111"));
        QCOMPARE(params.EditTCPSendDelay->text(), QStringLiteral("100"));
        QCOMPARE(tcp.LastClientId, 0);
        QCOMPARE(tcp.Clients.Count(), 0);
        QVERIFY(!tcp.ServerSocket->Active());
    }
    // The global must not go on pointing at params, which ends with this function.
    FormParams = nullptr;
}

void tst_Gateway::loadSettingsReadsStoreOrDefaults()
{
    TFormParams params;
    FormParams = &params;
    TTCPForm tcp;
    // Neither a text nor an empty value is a number, so both settings fall back to their defaults,
    // 24111 and 100.
    RegWriteStr(QStringLiteral("TCP\\Port"), QByteArray("not a number"));
    RegWriteStr(QStringLiteral("TCP\\Delay"), QByteArray());
    tcp.LoadSettings();
    QCOMPARE(tcp.TcpPort, quint16(24111));
    QCOMPARE(tcp.SendDelay, 100);

    RegWriteInt(QStringLiteral("TCP\\Port"), 90000);     // low 16 bits: 24464
    RegWriteInt(QStringLiteral("TCP\\Delay"), 70000);    // taken whole
    tcp.LoadSettings();
    QCOMPARE(tcp.TcpPort, quint16(24464));
    QCOMPARE(tcp.SendDelay, 70000);
    // The boxes show the value in use, 24464, and not the stored 90000.
    QCOMPARE(params.EditTCPPort->text(), QStringLiteral("24464"));
    QCOMPARE(params.EditTCPSendDelay->text(), QStringLiteral("70000"));
    // From here on LoadSettings runs without a settings form and still has to read the store.
    FormParams = nullptr;

    // "TCP\MaxBody": only the settings file holds it.
    const QString maxBody = QStringLiteral("TCP\\MaxBody");
    // Nothing has been stored under this name yet, so the loads above left the default.
    QCOMPARE(tcp.MaxBody, TTCPForm::DefaultMaxBody);
    // 0 is a limit of its own and does not stand for the default. A negative number, a number with
    // a unit and an empty text do lead to the default.
    const QList<std::pair<QByteArray, qint64>> maxBodies = {
        {"1000", 1000},
        {"0", 0},
        {"2147483647", THttpRequestReader::MaxBodyLimit},   // the most any reader takes
        {"-1", TTCPForm::DefaultMaxBody},
        {"64 MiB", TTCPForm::DefaultMaxBody},
        {"", TTCPForm::DefaultMaxBody},
    };
    for (const auto &[text, value] : maxBodies) {
        RegWriteStr(maxBody, text);
        tcp.LoadSettings();
        QVERIFY2(tcp.MaxBody == value, text.constData());
    }
    // A new client's reader takes it.
    RegWriteStr(maxBody, "1000");
    tcp.LoadSettings();
    // The load has just set the port to 24464 again; 0 asks for a free one instead.
    tcp.TcpPort = 0;
    tcp.RestartListener();
    QTcpSocket client;
    QVERIFY(connectClient(client, tcp.ServerSocket->LocalPort()));
    QTRY_COMPARE(tcp.Clients.Count(), 1);
    QCOMPARE(tcp.Clients.Item(0)->Reader.MaxBody(), 1000);
}

void tst_Gateway::saveSettingsParsesTheEditBoxes_data()
{
    // The rows spell out the accepted form: leading blanks, a sign, a hex prefix ($, x or 0x),
    // then digits up to the very end. The number must fit in 32 signed bits and is then cut to its
    // low 16 bits. Anything else keeps the old value.
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("delayText");
    QTest::addColumn<int>("port");     // stored and shown afterwards
    QTest::addColumn<int>("delay");
    // Before each row: port 8000, delay 250.
    QTest::newRow("plain") << "24112" << "150" << 24112 << 150;
    QTest::newRow("letters keep") << "abc" << "fast" << 8000 << 250;
    QTest::newRow("empty keeps") << "" << "" << 8000 << 250;
    QTest::newRow("blank only keeps") << "   " << " " << 8000 << 250;
    // 70000 - 65536 = 4464. The delay is cut here too, although loading takes a stored 70000
    // whole.
    QTest::newRow("above 65535") << "70000" << "70000" << 4464 << 4464;
    QTest::newRow("minus one") << "-1" << "-1" << 65535 << 65535;
    QTest::newRow("dollar hex") << "$10" << "$ff" << 16 << 255;
    QTest::newRow("x hex") << "x10" << "X1F" << 16 << 31;
    QTest::newRow("0x hex") << "0x10" << "0XaB" << 16 << 171;
    QTest::newRow("leading blanks and sign") << "  +8080" << "\t-0" << 8080 << 0;
    QTest::newRow("trailing blank keeps") << "8080 " << "10 " << 8000 << 250;
    QTest::newRow("digit then letter keeps") << "80a" << "1e3" << 8000 << 250;
    QTest::newRow("prefix without digits keeps") << "$" << "0x" << 8000 << 250;
    QTest::newRow("sign without digits keeps") << "-" << "+" << 8000 << 250;
    QTest::newRow("hex letter in decimal keeps") << "ff" << "0f" << 8000 << 250;
    // The low 16 bits of 7FFFFFFF are FFFF, 65535. In the next row the lowest value, 80000000 in
    // hex, leaves 0, and the one above it leaves 1.
    QTest::newRow("int32 max") << "2147483647" << "$7FFFFFFF" << 65535 << 65535;
    QTest::newRow("int32 min") << "-2147483648" << "-2147483647" << 0 << 1;
    // Hex digits are not read as a bit pattern: $80000000 is 2147483648, one too many, and not a
    // negative number.
    QTest::newRow("above int32 keeps") << "2147483648" << "$80000000" << 8000 << 250;
    QTest::newRow("below int32 keeps") << "-2147483649" << "99999999999" << 8000 << 250;
}

void tst_Gateway::saveSettingsParsesTheEditBoxes()
{
    QFETCH(QString, portText);
    QFETCH(QString, delayText);
    QFETCH(int, port);
    QFETCH(int, delay);

    TFormParams params;
    FormParams = &params;
    TTCPForm tcp;
    tcp.TcpPort = 8000;
    tcp.SendDelay = 250;
    // Set after the gateway is built, because its constructor writes the defaults into both boxes.
    params.EditTCPPort->setText(portText);
    params.EditTCPSendDelay->setText(delayText);
    tcp.SaveSettings();
    FormParams = nullptr;

    QCOMPARE(int(tcp.TcpPort), port);
    QCOMPARE(tcp.SendDelay, delay);
    // No row expects -7, so a value that was never stored would show up. A kept value is stored as
    // well: "abc" leaves 8000 in the store.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), -7), port);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Delay"), -7), delay);
    // The boxes are rewritten in decimal, so "$10" turns into "16" and a rejected "abc" into
    // "8000".
    QCOMPARE(params.EditTCPPort->text(), QString::number(port));
    QCOMPARE(params.EditTCPSendDelay->text(), QString::number(delay));
}

void tst_Gateway::firstClientGetsIdOneAndIdsWrapAfterLargest()
{
    TGatewayFixture gw;
    QVERIFY(gw.port() != 0);
    QTcpSocket first;
    QVERIFY(connectClient(first, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    QCOMPARE(gw.tcp.Clients.Item(0)->Id, 1);
    QCOMPARE(gw.tcp.LastClientId, 1);
    // The connection carries its client's id in Data, which ties it to the record.
    QCOMPARE(gw.tcp.FindConnection(1)->Data, qintptr(1));
    // Messages are posted, not sent, so they reach the recorder only once they are delivered.
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_ACCEPT, 0), 1);

    // One below the largest 32-bit number: the next client gets 2147483647 and the one after it 1,
    // never 0 or a negative id.
    gw.tcp.LastClientId = 2147483646;
    QTcpSocket largest, wrapped;
    QVERIFY(connectClient(largest, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 2);
    QCOMPARE(gw.tcp.Clients.Item(1)->Id, 2147483647);
    first.disconnectFromHost();   // frees id 1 before it comes round again
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    QVERIFY(connectClient(wrapped, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 2);
    // With the first client gone, the largest id has moved to index 0 and the new record stands at
    // index 1.
    QCOMPARE(gw.tcp.Clients.Item(1)->Id, 1);
    QCOMPARE(gw.tcp.LastClientId, 1);
}

void tst_Gateway::requestIsAnnouncedOnceComplete()
{
    TGatewayFixture gw;
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    // The record goes away with its connection, so this pointer is used only up to the reset
    // further down.
    TMySocket *record = gw.tcp.Clients.FindById(1);

    // Half a request: read and counted, but the client waits for nothing.
    client.write("GET /a");
    QTRY_COMPARE(record->Received, 6);
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_DATA, 1), 0);
    QCOMPARE(gw.tcp.Clients.FirstPendingClient(), -1);
    // A value no count can have. It is still -1 after two takes, which shows that an unfinished
    // request leaves the count untouched.
    qint32 received = -1;
    std::unique_ptr<TStoredRequest> request;
    gw.tcp.TakeRequest(1, received, request);
    QVERIFY(!request);

    // The head and part of the body: stored, still not announced, not handed over.
    const QByteArray whole = "GET /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello";
    // The request has 60 bytes. 6 are sent already and 52 follow, so 58 have arrived and the body
    // stands at "hel", two bytes short of its Content-Length.
    client.write(whole.mid(6, whole.size() - 6 - 2));
    QTRY_COMPARE(record->Received, whole.size() - 2);
    QVERIFY(record->Request);
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_DATA, 1), 0);
    QCOMPARE(gw.tcp.Clients.FirstPendingClient(), -1);
    gw.tcp.TakeRequest(1, received, request);
    QVERIFY(!request);
    QCOMPARE(received, -1);

    client.write("lo");
    QTRY_COMPARE(record->Received, whole.size());
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_DATA, 1), 1);
    QCOMPARE(gw.tcp.Clients.FirstPendingClient(), 1);
    gw.tcp.TakeRequest(1, received, request);
    QVERIFY(request);
    QCOMPARE(received, whole.size());
    QCOMPARE(request->Size(), whole.size());
    std::unique_ptr<TStoredRequest> second;
    gw.tcp.TakeRequest(1, received, second);   // a second take finds nothing
    QVERIFY(!second);
    QCOMPARE(gw.tcp.Clients.FirstPendingClient(), -1);

    // Bytes after the request are no one's: dropped, not announced.
    client.write(QByteArrayLiteral("GET /b HTTP/1.1\r\n\r\n\0tail"));
    QTRY_VERIFY(record->SurplusLogged);
    // Still 60: surplus bytes do not add to the count and do not begin a second request.
    QCOMPARE(record->Received, whole.size());
    QVERIFY(!record->Request);
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_DATA, 1), 1);

    // What was handed over stays readable once its connection is gone (a
    // reset: an end of stream after a whole request may be a half-close).
    QVERIFY(ResetConnection(client));
    // Wine reads the reset as an orderly end, which after a whole request
    // is a half-close that keeps the connection for the answer: ended here.
    if (ResetReadsAsAnEnd())
        QCOMPARE(gw.tcp.CloseClient(1), 0);
    QTRY_COMPARE(gw.tcp.Clients.Count(), 0);
    QCOMPARE(request->Read(10), whole.left(10));
    // Asks for more than is left and gets just the remaining 50 bytes, since reading moves on from
    // the first 10.
    QCOMPARE(request->Read(2048), whole.mid(10));
    QCOMPARE(request->Left(), 0);
}

void tst_Gateway::takeRequestForUnknownIdLeavesTheCount()
{
    TGatewayFixture gw;
    qint32 received = 1234;
    // An unknown id must clear what the caller passed in; otherwise an old request could be taken
    // for this client's.
    auto request = std::make_unique<TStoredRequest>(gw.tcp.RequestStore);   // stale
    gw.tcp.TakeRequest(7, received, request);
    QCOMPARE(received, 1234);
    QVERIFY(!request);

    // A complete request whose connection is gone: count given, nothing
    // handed over, the request left where it is.
    TMySocket *record = gw.tcp.Clients.Add(9);
    record->Request = std::make_unique<TStoredRequest>(gw.tcp.RequestStore);
    QVERIFY(record->Request->Append("kept"));
    // Set by hand because no reader has gone over these bytes to mark the request as complete.
    record->ReadySeq = 1;
    gw.tcp.TakeRequest(9, received, request);
    QCOMPARE(received, 4);
    QVERIFY(!request);
    // The record still owns the request, so a failed take loses nothing.
    QVERIFY(gw.tcp.Clients.FindById(9)->Request);
    QVERIFY(!gw.tcp.IsClientConnected(9));
    QVERIFY(!gw.tcp.IsClientConnected(7));
}

void tst_Gateway::bytesReadWhileClosingAreDiscarded()
{
    TGatewayFixture gw;
    int reads = 0;
    auto handler = gw.tcp.ServerSocket->OnClientRead;
    // The original handler still runs. The counter is needed because bytes discarded while closing
    // change nothing in the record, so nothing else would tell when they have been read.
    gw.tcp.ServerSocket->OnClientRead = [&](TClientWinSocket *s) { ++reads; handler(s); };
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);

    AppClosing = true;
    client.write("GET /ignored HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QTRY_COMPARE(reads, 1);
    // Cleared only after the read was seen. Any earlier, the first request could still be read as
    // a normal one.
    AppClosing = false;
    QCOMPARE(gw.tcp.Clients.Item(0)->Received, 0);
    const QByteArray seen = "GET /seen HTTP/1.1\r\nHost: localhost\r\n\r\n";
    client.write(seen);
    QTRY_COMPARE(gw.tcp.Clients.Item(0)->Received, seen.size());
    gw.drain();
    // Only the second request is announced.
    QCOMPARE(gw.main.count(WM_SV_TCP_DATA), 1);
    qint32 received = 0;
    std::unique_ptr<TStoredRequest> request;
    gw.tcp.TakeRequest(gw.tcp.Clients.Item(0)->Id, received, request);
    QVERIFY(request);
    QCOMPARE(request->Read(4096), seen);   // the first bytes are gone
}

void tst_Gateway::sendResponseResultCodes()
{
    TGatewayFixture gw;
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    // Id 500 has a record but no connection, which separates the two failures below: -1 for an id
    // without a record, -2 for a record without a connection.
    gw.tcp.Clients.Add(500);   // a record without a connection

    QCOMPARE(gw.tcp.SendResponse(42, "x"), -1);
    QCOMPARE(gw.tcp.SendResponse(500, "x"), -2);
    AppClosing = true;
    // While the application is closing, even a connected client gives -1, and its connection is
    // left alone.
    QCOMPARE(gw.tcp.SendResponse(1, "x"), -1);
    AppClosing = false;
    QVERIFY(gw.tcp.IsClientConnected(1));
}

void tst_Gateway::emptyAnswerLeavesTheConnectionOpen()
{
    TGatewayFixture gw;
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);

    // An answer with bytes in it closes the connection after sending; an empty one sends nothing,
    // returns 0 and must not count as the answer.
    QCOMPARE(gw.tcp.SendResponse(1, QByteArray()), 0);
    QVERIFY(gw.tcp.IsClientConnected(1));
    QCOMPARE(gw.tcp.Clients.Count(), 1);
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_CLOSED), 0);
    // Still usable: a real answer afterwards arrives.
    QCOMPARE(gw.tcp.SendResponse(1, "late"), 4);
    // readToEnd comes back without a warning only if the server closes, so this also covers the
    // close after the real answer.
    QCOMPARE(readToEnd(client), QByteArray("late"));
}

void tst_Gateway::answerIsDeliveredAndTheRecordGoesAtOnce()
{
    TGatewayFixture gw;
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);

    // The length is given because the body holds a zero byte: 38 bytes of head and 3 of body make
    // 41.
    const QByteArray answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\0ok", 41);
    QCOMPARE(gw.tcp.SendResponse(1, answer), qint32(answer.size()));
    // Inside SendResponse: the record is gone and the close is announced.
    QCOMPARE(gw.tcp.Clients.Count(), 0);
    QVERIFY(!gw.tcp.IsClientConnected(1));
    // A connection that is closing no longer counts as active, even though the client has not read
    // anything yet.
    QCOMPARE(gw.tcp.ServerSocket->ActiveConnections(), 0);
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_CLOSED, 1), 1);
    // The id is free at once, so a second answer to it finds no record.
    QCOMPARE(gw.tcp.SendResponse(1, answer), -1);

    QCOMPARE(readToEnd(client), answer);
}

void tst_Gateway::largeAnswerToSlowReaderArrivesWhole()
{
    TGatewayFixture gw;
    QTcpSocket client;
    // With its buffer full the client stops taking data, so the gateway has to send the 4 MiB in
    // many steps from the event loop.
    client.setReadBufferSize(16 * 1024);   // takes little at a time
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);

    QByteArray answer(4 * 1024 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same bytes in each run. Varied bytes reveal lost, doubled or
    // swapped pieces, which a uniform fill would hide.
    QRandomGenerator gen(7);
    for (char &c : answer)
        c = char(gen.bounded(256));
    // The full size is returned at once, although most of the answer is still to be sent after the
    // record has gone.
    QCOMPARE(gw.tcp.SendResponse(1, answer), qint32(answer.size()));
    QCOMPARE(gw.tcp.Clients.Count(), 0);

    const QByteArray got = readToEnd(client, 60000);
    QCOMPARE(got.size(), answer.size());
    QVERIFY(got == answer);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    // The closing connection is held until everything is sent, and then it must go as well.
    QTRY_COMPARE(gw.tcp.ServerSocket->ClosingConnections(), 0);
}

void tst_Gateway::closingConnectionThatNeverReadsIsAbortedAfterTheTimeout()
{
    TGatewayFixture gw;
    // Set low so that the abort comes well within the wait at the end.
    gw.tcp.ServerSocket->SetLingerTimeout(300);
    QTcpSocket client;
    client.setReadBufferSize(1);   // and never read
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);

    const QByteArray answer(32 * 1024 * 1024, 'a');   // more than the system buffers hold
    QCOMPARE(gw.tcp.SendResponse(1, answer), qint32(answer.size()));
    QCOMPARE(gw.tcp.ServerSocket->ClosingConnections(), 1);
    // Has to be registered before the warning appears. It also makes the test fail if the warning
    // never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("aborted")));
    QTRY_COMPARE_WITH_TIMEOUT(gw.tcp.ServerSocket->ClosingConnections(), 0, 20000);
}

void tst_Gateway::socketErrorPostsClosedTwice()
{
    if (ResetReadsAsAnEnd())
        QSKIP("Under Wine a reset by the peer reads as an orderly end");
    TGatewayFixture gw;
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    gw.drain();
    // Drops the accept message, so the size check below counts only what the reset causes.
    gw.main.messages.clear();

    QVERIFY(ResetConnection(client));

    QTRY_COMPARE(gw.tcp.Clients.Count(), 0);
    gw.drain();
    // One reset posts the message twice with the same id, so whoever handles it must cope with a
    // client that is already gone.
    QCOMPARE(gw.main.count(WM_SV_TCP_CLOSED, 1), 2);
    QCOMPARE(gw.main.messages.size(), size_t(2));
    QCOMPARE(gw.tcp.ServerSocket->ActiveConnections(), 0);
}

void tst_Gateway::restartDropsClientsSilentlyAndIdsKeepCounting()
{
    TGatewayFixture gw;
    QTcpSocket a, b;
    QVERIFY(connectClient(a, gw.port()));
    QVERIFY(connectClient(b, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 2);
    // An unfinished request, so the restart also has to drop a record that holds data.
    a.write("pending");
    QTRY_COMPARE(gw.tcp.Clients.FindById(1)->Received, 7);
    gw.drain();
    gw.main.messages.clear();

    // The clients see their connections end, but the main form is told nothing: no closed message
    // is posted for them.
    gw.tcp.RestartListener();
    QVERIFY(gw.tcp.ServerSocket->Active());
    QCOMPARE(gw.tcp.Clients.Count(), 0);
    QCOMPARE(gw.tcp.ServerSocket->ActiveConnections(), 0);
    QTRY_COMPARE(a.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(b.state(), QAbstractSocket::UnconnectedState);
    gw.drain();
    QCOMPARE(gw.main.count(WM_SV_TCP_CLOSED), 0);

    QTcpSocket c;
    // The port is asked for again, since a restart on port 0 may be given a different one.
    QVERIFY(connectClient(c, gw.port()));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    // The counter survives the restart: ids 1 and 2 were used, so this is 3 and cannot be mistaken
    // for a dropped client.
    QCOMPARE(gw.tcp.Clients.Item(0)->Id, 3);
}

void tst_Gateway::portInUseLeavesTheGatewayOff()
{
    TGatewayFixture gw;
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    gw.tcp.TcpPort = occupant.serverPort();
    gw.tcp.RestartListener();
    // The restart gives up the old listener even though the new port cannot be had, so the gateway
    // ends up off and not on its former port.
    QVERIFY(!gw.tcp.ServerSocket->Active());

    // Once the port is free again, the next restart listens.
    occupant.close();
    // The failed attempt left TcpPort as it was, so a plain restart is enough to try the same port
    // again.
    gw.tcp.RestartListener();
    QVERIFY(gw.tcp.ServerSocket->Active());
    QCOMPARE(gw.port(), gw.tcp.TcpPort);
}

void tst_Gateway::ipv6LoopbackClientIsServed()
{
    {
        // The probe lives in its own block, so it is closed before the gateway starts.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("This machine has no IPv6 loopback (::1)");
    }
    TGatewayFixture gw;
    QTcpSocket client;
    QVERIFY(connectClient(client, gw.port(), QHostAddress::LocalHostIPv6));
    QTRY_COMPARE(gw.tcp.Clients.Count(), 1);
    // The same listener serves IPv4 clients in the other tests, and here it reports the IPv6
    // address in its plain form.
    QCOMPARE(gw.tcp.FindConnection(1)->RemoteAddress(), QStringLiteral("::1"));
    client.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_COMPARE(gw.tcp.Clients.Item(0)->Received, 18);
    // The answer goes out although nobody took the request: sending needs only the record and its
    // connection.
    QCOMPARE(gw.tcp.SendResponse(1, "six"), 3);
    QCOMPARE(readToEnd(client), QByteArray("six"));
}

// The settings form holds line edits, so this test needs a full widget application.
QTEST_MAIN(tst_Gateway)
#include "tst_gateway.moc"
