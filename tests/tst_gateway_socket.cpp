// The event-driven server socket under the gateway, with real TCP clients on
// the loopback interface.

#include "TMachineAddress.h"
#include "TSocketReset.h"

#include "platform/TServerSocket.h"

#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <vector>

// Running out of descriptors is a limit of Unix processes, and so is the
// listener's reserve against it.
#ifdef Q_OS_UNIX
#include "TRawClient.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// A server socket on a free port that records its events.
struct TRecordingServer
{
    TServerSocket server;
    int listens = 0;
    std::vector<TClientWinSocket *> accepted;
    QByteArray read;
    struct Disconnect { qintptr data; bool connected; QString address; };
    std::vector<Disconnect> disconnects;
    std::vector<int> errors;
    bool zeroErrors = true;

    TRecordingServer()
    {
        server.SetPort(0);
        server.OnListen = [this](TClientWinSocket *) { ++listens; };
        server.OnAccept = [this](TClientWinSocket *s) {
            s->Data = qintptr(accepted.size() + 1);
            accepted.push_back(s);
        };
        server.OnClientRead = [this](TClientWinSocket *s) { read += s->ReceiveText(); };
        server.OnClientDisconnect = [this](TClientWinSocket *s) {
            disconnects.push_back({s->Data, s->Connected(), s->RemoteAddress()});
        };
        server.OnClientError = [this](TClientWinSocket *s, int &code) {
            errors.push_back(code);
            if (zeroErrors)
                code = 0;
            s->Close();
        };
    }
};

bool connectClient(QTcpSocket &client, const QHostAddress &host, quint16 port)
{
    client.connectToHost(host, port);
    return client.waitForConnected(5000);
}

#ifdef Q_OS_UNIX
// Takes every descriptor the process may still open, so that the server's
// next accept finds none, as in a process at its limit. The soft limit is
// lowered first to a little above the highest descriptor open (so this
// takes few), and restored at the end.
class TDescriptorFill
{
public:
    TDescriptorFill()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const QString &entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = qMax(highest, entry.toInt());
        rlimit low = m_saved;
        low.rlim_cur = qMin(rlim_t(highest + 16), m_saved.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_fds.push_back(fd);
    }
    ~TDescriptorFill()
    {
        for (const int fd : m_fds)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool full() const
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == EMFILE;
        ::close(fd);
        return false;
    }

private:
    rlimit m_saved {};
    std::vector<int> m_fds;
};
#endif

} // namespace

class tst_GatewaySocket : public QObject
{
    Q_OBJECT
private slots:
    void listensOnAFreePortAndRaisesOnListenOnce();
    void ipv4PeerAddressIsDottedText();
    void ipv6LoopbackClientIsAcceptedWithItsAddress();
    void closeByProgramRaisesDisconnectWhileStillOpen();
    void closeByPeerRaisesDisconnect();
    void switchingOffDropsEveryConnectionSilently();
    void resetByPeerRaisesErrorWithSystemCode_data();
    void resetByPeerRaisesErrorWithSystemCode();
    void portInUseThrowsFromSetActive();
    void loopbackOnlyTakesBothLoopbacksAndNoOtherAddress_data();
    void loopbackOnlyTakesBothLoopbacksAndNoOtherAddress();
    void loopbackOnlyWithIPv6LoopbackTakenThrows();
    void pausedConnectionLeavesBytesWithTheSystem();
    void closingConnectionsGiveWayDeliveredFirst();
#ifdef Q_OS_UNIX
    void acceptWithoutDescriptorsMakesRoom_data();
    void acceptWithoutDescriptorsMakesRoom();
#endif
};

void tst_GatewaySocket::listensOnAFreePortAndRaisesOnListenOnce()
{
    TRecordingServer rec;
    rec.server.SetActive(true);
    QVERIFY(rec.server.Active());
    QVERIFY(rec.server.LocalPort() != 0);
    QCOMPARE(rec.listens, 1);
    rec.server.SetActive(true);   // already on: nothing happens
    QCOMPARE(rec.listens, 1);
    rec.server.SetActive(false);
    QVERIFY(!rec.server.Active());
    QCOMPARE(rec.server.LocalPort(), quint16(0));
}

void tst_GatewaySocket::ipv4PeerAddressIsDottedText()
{
    TRecordingServer rec;
    rec.server.SetActive(true);
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress(QStringLiteral("127.0.0.1")), rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 1);
    TClientWinSocket *c = rec.server.Connections(0);
    QCOMPARE(c->RemoteAddress(), QStringLiteral("127.0.0.1"));   // not ::ffff:127.0.0.1
    QCOMPARE(c->RemotePort(), client.localPort());
    QCOMPARE(c->Data, qintptr(1));
    QVERIFY(c->Connected());
}

void tst_GatewaySocket::ipv6LoopbackClientIsAcceptedWithItsAddress()
{
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("This machine has no IPv6 loopback (::1)");
    }
    TRecordingServer rec;
    rec.server.SetActive(true);
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHostIPv6, rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 1);
    QCOMPARE(rec.server.Connections(0)->RemoteAddress(), QStringLiteral("::1"));
    client.write("over six");
    QTRY_COMPARE(rec.read, QByteArray("over six"));
}

void tst_GatewaySocket::closeByProgramRaisesDisconnectWhileStillOpen()
{
    TRecordingServer rec;
    rec.server.SetActive(true);
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHost, rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 1);
    QPointer<TClientWinSocket> c = rec.server.Connections(0);

    QCOMPARE(c->SendText("bye"), qint64(3));
    c->Close();
    // Raised inside Close, while the connection was still open.
    QCOMPARE(rec.disconnects.size(), size_t(1));
    QCOMPARE(rec.disconnects[0].data, qintptr(1));
    QVERIFY(rec.disconnects[0].connected);
    QCOMPARE(rec.disconnects[0].address, QStringLiteral("127.0.0.1"));
    QCOMPARE(rec.server.ActiveConnections(), 0);
    QVERIFY(!c->Connected());
    QCOMPARE(c->SendText("more"), qint64(-1));
    c->Close();   // a second close changes nothing
    QCOMPARE(rec.disconnects.size(), size_t(1));

    QByteArray got;
    QTRY_VERIFY((got += client.readAll(), client.state() == QAbstractSocket::UnconnectedState));
    got += client.readAll();
    QCOMPARE(got, QByteArray("bye"));
    QTRY_VERIFY(c.isNull());   // released with deleteLater once finished
}

void tst_GatewaySocket::closeByPeerRaisesDisconnect()
{
    TRecordingServer rec;
    rec.server.SetActive(true);
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHost, rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 1);
    client.write("last words");
    client.disconnectFromHost();
    QTRY_COMPARE(rec.disconnects.size(), size_t(1));
    QCOMPARE(rec.read, QByteArray("last words"));   // data before the close is not lost
    QCOMPARE(rec.disconnects[0].data, qintptr(1));
    QVERIFY(rec.disconnects[0].connected);
    QCOMPARE(rec.server.ActiveConnections(), 0);
    QVERIFY(rec.errors.empty());
}

void tst_GatewaySocket::switchingOffDropsEveryConnectionSilently()
{
    TRecordingServer rec;
    rec.server.SetActive(true);
    QTcpSocket a, b;
    QVERIFY(connectClient(a, QHostAddress::LocalHost, rec.server.LocalPort()));
    QVERIFY(connectClient(b, QHostAddress::LocalHost, rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 2);

    rec.server.SetActive(false);
    QCOMPARE(rec.server.ActiveConnections(), 0);
    QTRY_COMPARE(a.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(b.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(rec.disconnects.empty());
    QVERIFY(rec.errors.empty());
}

void tst_GatewaySocket::resetByPeerRaisesErrorWithSystemCode()
{
    QFETCH(bool, zeroed);
    TRecordingServer rec;
    rec.zeroErrors = zeroed;
    if (ResetReadsAsAnEnd())
        QSKIP("Under Wine a reset by the peer reads as an orderly end");
    rec.server.SetActive(true);
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHost, rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 1);

    // An abortive close: the peer's system answers with a reset.
    QVERIFY(ResetConnection(client));

    if (zeroed) {
        QTRY_COMPARE(rec.errors.size(), size_t(1));
    } else {
        // A code the handler leaves standing comes out of the event as an
        // exception; catch it where the application object would.
        bool thrown = false;
        QTRY_VERIFY([&] {
            try {
                QCoreApplication::processEvents();
            } catch (const ESocketError &e) {
                thrown = e.Code == ConnectionResetCode;
            }
            return !rec.errors.empty();
        }());
        QVERIFY(thrown);
    }
    QCOMPARE(rec.errors[0], ConnectionResetCode);
    // The handler's close raised the disconnect event, still open at the time.
    QCOMPARE(rec.disconnects.size(), size_t(1));
    QVERIFY(rec.disconnects[0].connected);
    QCOMPARE(rec.server.ActiveConnections(), 0);
}

void tst_GatewaySocket::pausedConnectionLeavesBytesWithTheSystem()
{
    TRecordingServer rec;
    rec.server.SetActive(true);
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHost, rec.server.LocalPort()));
    QTRY_COMPARE(rec.server.ActiveConnections(), 1);
    TClientWinSocket *c = rec.server.Connections(0);

    client.write("first");
    QTRY_COMPARE(rec.read, QByteArray("first"));
    c->SetReadPaused(true);
    QVERIFY(c->ReadPaused());
    client.write("second");
    QVERIFY(client.waitForBytesWritten(5000));
    // A marker round trip shows the event loop has turned with the bytes
    // sitting at the server, unread.
    QCOMPARE(c->SendText("ping"), qint64(4));
    QByteArray echo;
    QTRY_VERIFY((echo += client.readAll()) == "ping");
    QCoreApplication::processEvents();
    QCOMPARE(rec.read, QByteArray("first"));

    c->SetReadPaused(false);
    QTRY_COMPARE(rec.read, QByteArray("firstsecond"));
}

void tst_GatewaySocket::closingConnectionsGiveWayDeliveredFirst()
{
    // Two closing connections: the older one's answer still partly here (its
    // client reads nothing), the newer one's all with the system. Room is
    // made with the delivered one first, however new; the other goes only
    // when asked for any closing connection. (How a client sees each end,
    // at the descriptor limit, is shown on Unix below.)
    TRecordingServer rec;
    rec.server.SetActive(true);
    const quint16 port = rec.server.LocalPort();
    const QByteArray bigAnswer(8 * 1024 * 1024, 'a');   // more than the system buffers hold
    QTcpSocket slow;
    slow.setReadBufferSize(1);
    QTcpSocket reader;
    QVERIFY(connectClient(slow, QHostAddress::LocalHost, port));
    QTRY_COMPARE(rec.accepted.size(), size_t(1));
    QVERIFY(connectClient(reader, QHostAddress::LocalHost, port));
    QTRY_COMPARE(rec.accepted.size(), size_t(2));
    QCOMPARE(rec.accepted[0]->SendText(bigAnswer), qint64(bigAnswer.size()));
    rec.accepted[0]->Close();
    QCOMPARE(rec.accepted[1]->SendText("answer"), qint64(6));
    rec.accepted[1]->Close();
    QVERIFY(rec.accepted[0]->BytesToWrite() > 0);
    QTRY_COMPARE(rec.accepted[1]->BytesToWrite(), qint64(0));
    QCOMPARE(rec.server.ClosingConnections(), 2);

    QVERIFY(rec.server.ShedOldestDelivered());
    QCOMPARE(rec.server.ClosingConnections(), 1);
    QVERIFY(!rec.server.ShedOldestDelivered());   // only the undelivered one is left
    QCOMPARE(rec.server.ShedCount(), quint64(1));
    // The delivered answer arrives whole, then the end.
    QTRY_COMPARE_WITH_TIMEOUT(reader.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(reader.readAll(), QByteArray("answer"));
    QCOMPARE(slow.state(), QAbstractSocket::ConnectedState);

    QVERIFY(rec.server.ShedOldestClosing());
    QCOMPARE(rec.server.ClosingConnections(), 0);
    QCOMPARE(rec.server.ShedCount(), quint64(2));
    QVERIFY(!rec.server.ShedOldestClosing());
}

#ifdef Q_OS_UNIX
void tst_GatewaySocket::acceptWithoutDescriptorsMakesRoom_data()
{
    // What holds a descriptor before the new client comes: "delivered", a
    // closing connection whose answer is all with the system; "undelivered",
    // one whose answer is still partly here (its peer does not read);
    // "open", an open connection that the owner lets go when asked for room.
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<bool>("accepted");     // the new client is taken
    QTest::addColumn<QString>("givesWay");  // which of them went; empty: none
    const auto row = [](const char *name, const QStringList &held, bool accepted, const char *givesWay) {
        QTest::newRow(name) << held << accepted << QString::fromLatin1(givesWay);
    };
    row("a delivered answer gives way", {QStringLiteral("delivered")}, true, "delivered");
    row("the owner's open connection gives way", {QStringLiteral("open")}, true, "open");
    row("nothing to give way: turned away", {}, false, "");
    row("a delivered answer goes before an open connection",
        {QStringLiteral("delivered"), QStringLiteral("open")}, true, "delivered");
    row("an open connection goes before an answer still here",
        {QStringLiteral("undelivered"), QStringLiteral("open")}, true, "open");
    row("an answer still here goes when nothing else is left", {QStringLiteral("undelivered")}, true,
        "undelivered");
}

void tst_GatewaySocket::acceptWithoutDescriptorsMakesRoom()
{
    QFETCH(QStringList, held);
    QFETCH(bool, accepted);
    QFETCH(QString, givesWay);
    TRecordingServer rec;
    rec.server.SetActive(true);
    const quint16 port = rec.server.LocalPort();

    // A client the server answered and closed, whose peer does not close
    // (and, for an answer still here, does not read either); or one still
    // open, which the owner lets go when asked for room.
    const QByteArray bigAnswer(8 * 1024 * 1024, 'a');   // more than the system buffers hold
    std::map<QString, std::unique_ptr<TRawClient>> clients;
    TClientWinSocket *open = nullptr;
    for (const QString &kind : held) {
        clients[kind] = std::make_unique<TRawClient>();
        QVERIFY(clients[kind]->connectTo(port));
        const size_t n = rec.accepted.size() + 1;
        QTRY_COMPARE(rec.accepted.size(), n);
        TClientWinSocket *c = rec.accepted.back();
        if (kind == QLatin1String("open")) {
            open = c;
            continue;
        }
        const QByteArray answer = kind == QLatin1String("delivered") ? QByteArray("answer") : bigAnswer;
        QCOMPARE(c->SendText(answer), qint64(answer.size()));
        c->Close();
        QCOMPARE(c->BytesToWrite() > 0, kind == QLatin1String("undelivered"));
    }
    rec.server.OnNeedRoom = [&open] {
        if (!open)
            return false;
        open->Abort();
        open = nullptr;
        return true;
    };
    const size_t before = rec.accepted.size();

    TRawClient next;
    TRawClient later;
    QVERIFY(next.fd >= 0 && later.fd >= 0);
    {
        TDescriptorFill fill;
        QVERIFY(fill.full());
        QVERIFY(next.connectTo(port));
        if (accepted) {
            QTRY_COMPARE(rec.accepted.size(), before + 1);
        } else {
            // Reset at once instead of waiting in the queue ...
            QByteArray got;
            QCOMPARE(next.readToEnd(got), ECONNRESET);
            QCOMPARE(rec.accepted.size(), before);
            // ... and the reserve is there for the next one too.
            QVERIFY(later.connectTo(port));
            QCOMPARE(later.readToEnd(got), ECONNRESET);
            QVERIFY(got.isEmpty());
        }
    }
    const bool shed = givesWay == QLatin1String("delivered") || givesWay == QLatin1String("undelivered");
    QCOMPARE(rec.server.ShedCount(), quint64(!accepted ? 2 : shed ? 1 : 0));
    // Whatever did not give way is still there, and everything gets its end.
    for (const auto &[kind, client] : clients) {
        QByteArray got;
        const bool went = kind == givesWay;
        if (kind == QLatin1String("open")) {
            QCOMPARE(client->readToEnd(got, went ? 5000 : 200), went ? ECONNRESET : -1);
            continue;
        }
        const int end = client->readToEnd(got, 20000);
        if (kind == QLatin1String("delivered")) {
            // Its answer was with the system: it arrives whole, then the end.
            QCOMPARE(end, 0);
            QCOMPARE(got, QByteArray("answer"));
        } else if (went) {
            QCOMPARE(end, ECONNRESET);   // cut short
            QVERIFY(got.size() < bigAnswer.size());
        } else {
            QCOMPARE(end, 0);
            QVERIFY(got == bigAnswer);
        }
    }

    // With descriptors free again, the listener takes the next one at once.
    QTcpSocket client;
    QVERIFY(connectClient(client, QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(rec.accepted.size(), before + (accepted ? 2 : 1), 1000);
}
#endif

void tst_GatewaySocket::resetByPeerRaisesErrorWithSystemCode_data()
{
    QTest::addColumn<bool>("zeroed");
    QTest::newRow("handler clears the code") << true;
    QTest::newRow("handler leaves the code") << false;
}

void tst_GatewaySocket::portInUseThrowsFromSetActive()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    TRecordingServer rec;
    rec.server.SetPort(occupant.serverPort());
    QVERIFY_THROWS_EXCEPTION(ESocketError, rec.server.SetActive(true));
    QVERIFY(!rec.server.Active());
    QCOMPARE(rec.listens, 0);
}

void tst_GatewaySocket::loopbackOnlyTakesBothLoopbacksAndNoOtherAddress_data()
{
    QTest::addColumn<bool>("loopbackOnly");
    QTest::newRow("this computer only") << true;
    QTest::newRow("every interface") << false;
}

void tst_GatewaySocket::loopbackOnlyTakesBothLoopbacksAndNoOtherAddress()
{
    QFETCH(bool, loopbackOnly);
    const QList<QHostAddress> others = machineAddresses();
    if (others.isEmpty())
        QSKIP("This machine has no address other than loopback and link-local ones");
    bool haveIPv6 = false;
    {
        QTcpServer probe;
        haveIPv6 = probe.listen(QHostAddress::LocalHostIPv6, 0);
    }

    TRecordingServer rec;
    rec.server.SetLoopbackOnly(loopbackOnly);
    QCOMPARE(rec.server.LoopbackOnly(), loopbackOnly);
    rec.server.SetActive(true);
    QCOMPARE(rec.listens, 1);
    const quint16 port = rec.server.LocalPort();

    QList<QHostAddress> reachable = {QHostAddress(QHostAddress::LocalHost)};
    if (haveIPv6)
        reachable.append(QHostAddress(QHostAddress::LocalHostIPv6));
    for (const QHostAddress &address : reachable) {
        QTcpSocket client;
        QVERIFY2(connectClient(client, address, port), qPrintable(address.toString()));
        QTRY_COMPARE(rec.server.ActiveConnections(), 1);
        QCOMPARE(rec.server.Connections(0)->RemoteAddress(), address.toString());
        client.abort();
        QTRY_COMPARE(rec.server.ActiveConnections(), 0);
    }

    // From another address of this machine, as a computer of the network
    // would come: refused by the system when kept to this computer.
    int accepted = int(rec.accepted.size());
    for (const QHostAddress &address : others) {
        QTcpSocket client;
        const bool connected = connectClient(client, address, port);
        QVERIFY2(connected == !loopbackOnly, qPrintable(address.toString() + QLatin1Char(' ')
                                                        + client.errorString()));
        if (loopbackOnly) {
            QCOMPARE(client.error(), QAbstractSocket::ConnectionRefusedError);
        } else {
            QTRY_COMPARE(int(rec.accepted.size()), accepted + 1);
            QCOMPARE(rec.server.Connections(0)->RemoteAddress(), address.toString());
            client.abort();
            QTRY_COMPARE(rec.server.ActiveConnections(), 0);
            accepted = int(rec.accepted.size());
        }
    }
    QCOMPARE(int(rec.accepted.size()), accepted);

    // Off and on again keeps the choice; off releases every port.
    rec.server.SetActive(false);
    QVERIFY(!rec.server.Active());
    QTcpServer again;
    QVERIFY(again.listen(QHostAddress::LocalHost, port));
    again.close();
    rec.server.SetPort(port);
    rec.server.SetActive(true);
    QCOMPARE(rec.server.LocalPort(), port);
    QTcpSocket late;
    QCOMPARE(connectClient(late, others.first(), port), !loopbackOnly);
}

void tst_GatewaySocket::loopbackOnlyWithIPv6LoopbackTakenThrows()
{
    QTcpServer occupant;
    if (!occupant.listen(QHostAddress::LocalHostIPv6, 0))
        QSKIP("This machine has no IPv6 loopback (::1)");
    // A browser that tries ::1 for "localhost" would reach the other
    // program: better no listener than half of one.
    TRecordingServer rec;
    rec.server.SetLoopbackOnly(true);
    rec.server.SetPort(occupant.serverPort());
    QVERIFY_THROWS_EXCEPTION(ESocketError, rec.server.SetActive(true));
    QVERIFY(!rec.server.Active());
    QCOMPARE(rec.listens, 0);
    QTcpServer v4;   // and the IPv4 half was given back
    QVERIFY(v4.listen(QHostAddress::LocalHost, occupant.serverPort()));
}

QTEST_GUILESS_MAIN(tst_GatewaySocket)
#include "tst_gateway_socket.moc"
