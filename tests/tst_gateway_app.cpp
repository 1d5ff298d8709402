// The gateway inside the whole program: listener started from the settings,
// its lines in the event log.

#include "TTestRig.h"

#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "settings/UtilsRegistry.h"

#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

class tst_GatewayApp : public QObject
{
    Q_OBJECT
private slots:
    void startupListensOnTheConfiguredPort();
    void portInUseIsLoggedAndLeavesTheGatewayOff();
    void socketErrorIsLoggedWithPeerAndCode();
};

namespace {
QString logText()
{
    return DistForm->Memo1->toPlainText();
}
} // namespace

void tst_GatewayApp::startupListensOnTheConfiguredPort()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);   // any free port
    rig.InitApplication();
    QVERIFY(TCPForm->ServerSocket->Active());
    QVERIFY(TCPForm->ServerSocket->LocalPort() != 0);
    QVERIFY2(logText().contains(QStringLiteral("TCP: Listen")), qPrintable(logText()));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, TCPForm->ServerSocket->LocalPort());
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(TCPForm->Clients.Count(), 1);
    QCOMPARE(TCPForm->LastClientId, 1);
}

void tst_GatewayApp::portInUseIsLoggedAndLeavesTheGatewayOff()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), occupant.serverPort());
    rig.InitApplication();
    QCOMPARE(TCPForm->TcpPort, occupant.serverPort());
    QVERIFY(!TCPForm->ServerSocket->Active());
    QVERIFY2(logText().contains(QStringLiteral("TCP: Open Socket Error")), qPrintable(logText()));
    QVERIFY(!logText().contains(QStringLiteral("TCP: Listen")));
}

void tst_GatewayApp::socketErrorIsLoggedWithPeerAndCode()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, TCPForm->ServerSocket->LocalPort());
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(TCPForm->Clients.Count(), 1);

    const linger abortive {1, 0};   // the close becomes a reset
    QVERIFY(::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &abortive, sizeof abortive) == 0);
    client.abort();

    const QString expected = QStringLiteral("TCP: 127.0.0.1 Error%1").arg(ECONNRESET);
    QTRY_VERIFY2(logText().contains(expected), qPrintable(logText()));
    QCOMPARE(TCPForm->Clients.Count(), 0);
    QCOMPARE(TCPForm->ServerSocket->ActiveConnections(), 0);
}

QTEST_MAIN(tst_GatewayApp)
#include "tst_gateway_app.moc"
