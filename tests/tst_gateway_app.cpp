// The gateway inside the whole program: listener started from the settings,
// its lines in the event log.

#include "TMachineAddress.h"
#include "TSocketReset.h"
#include "TTestRig.h"

#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>
#include <QLabel>

#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTcpSocket>


// Runs the gateway as part of the started program. Each test writes its settings first, then calls
// InitApplication on a rig, since the listener takes its port and listen choice from them at that
// point. Results are read from the global forms: the socket's state in TCPForm, the log text in
// DistForm and the status panels in FrmMainRSServ. Client connections come from real sockets on
// the same machine, so server-side effects are awaited with the QTRY macros, which keep the event
// loop turning.
class tst_GatewayApp : public QObject
{
    Q_OBJECT
private slots:
    void startupListensOnTheConfiguredPort();
    void portInUseIsLoggedAndLeavesTheGatewayOff();
    void socketErrorIsLoggedWithPeerAndCode();
    void listenChoiceKeepsOtherComputersOutAndShowsInTheStatusBar();
};

namespace {
// Reads the whole memo afresh on each call, so a QTRY check that calls it sees lines added while
// it waits.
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
    // The client counts as connected once the system completes the handshake; the gateway
    // registers it only when the event loop delivers the accept, hence the retry.
    QTRY_COMPARE(TCPForm->Clients.Count(), 1);
    QCOMPARE(TCPForm->LastClientId, 1);
}

void tst_GatewayApp::portInUseIsLoggedAndLeavesTheGatewayOff()
{
    QTcpServer occupant;
    // Port 0 lets the system pick a free port, which stays taken until the test ends because the
    // occupant is declared before the rig and so outlives it.
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), occupant.serverPort());
    rig.InitApplication();
    // The configured number is kept even though opening it failed.
    QCOMPARE(TCPForm->TcpPort, occupant.serverPort());
    QVERIFY(!TCPForm->ServerSocket->Active());
    QVERIFY2(logText().contains(QStringLiteral("TCP: Open Socket Error")), qPrintable(logText()));
    QVERIFY(!logText().contains(QStringLiteral("TCP: Listen")));
}

void tst_GatewayApp::socketErrorIsLoggedWithPeerAndCode()
{
    if (ResetReadsAsAnEnd())
        QSKIP("Under Wine a reset by the peer reads as an orderly end");
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, TCPForm->ServerSocket->LocalPort());
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(TCPForm->Clients.Count(), 1);

    QVERIFY(ResetConnection(client));

    const QString expected = QStringLiteral("TCP: 127.0.0.1 Error%1").arg(ConnectionResetCode);
    QTRY_VERIFY2(logText().contains(expected), qPrintable(logText()));
    // Checked without a retry: once the line is in the log, the client must already be gone from
    // both counts.
    QCOMPARE(TCPForm->Clients.Count(), 0);
    QCOMPARE(TCPForm->ServerSocket->ActiveConnections(), 0);
}

void tst_GatewayApp::listenChoiceKeepsOtherComputersOutAndShowsInTheStatusBar()
{
    const QList<QHostAddress> others = machineAddresses();
    if (others.isEmpty())
        QSKIP("This machine has no address other than loopback and link-local ones");
    const auto reaches = [](const QHostAddress &address) {
        QTcpSocket client;
        // Form and port are looked up at each call, so the lambda may precede the rig and still
        // follows a listener reopened on another port.
        client.connectToHost(address, TCPForm->ServerSocket->LocalPort());
        return client.waitForConnected(5000);
    };

    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("RS\\COM"), 250);   // maps to nothing: stays closed
    RegWriteStr(QStringLiteral("TCP\\Listen"), "local");
    rig.InitApplication();
    // With the periodic refresh stopped, the panel changes only through the explicit UpdateStatus
    // calls.
    FrmMainRSServ->Timer1.stop();
    QVERIFY(TCPForm->ServerSocket->Active());
    QVERIFY(TCPForm->ServerSocket->LoopbackOnly());
    QCOMPARE(FormParams->ComboBoxListen->currentIndex(), 1);
    FrmMainRSServ->UpdateStatus();
    const QString port = QString::number(TCPForm->ServerSocket->LocalPort());
    QCOMPARE(FrmMainRSServ->StatusPanels[4]->text(), QStringLiteral("local:") + port);
    QVERIFY(reaches(QHostAddress::LocalHost));
    for (const QHostAddress &address : others)
        QVERIFY2(!reaches(address), qPrintable(address.toString()));

    // Opened to every interface through the dialog, as the user would.
    FrmMainRSServ->N1Click();
    FormParams->ComboBoxListen->setCurrentIndex(0);
    FormParams->BtOKClick();
    // The listener may be reopened after the click returns, so both conditions are awaited
    // together.
    QTRY_VERIFY(!TCPForm->ServerSocket->LoopbackOnly() && TCPForm->ServerSocket->Active());
    QCOMPARE(RegReadStr(QStringLiteral("TCP\\Listen"), ""), QByteArray("all"));
    for (const QHostAddress &address : others)
        QVERIFY2(reaches(address), qPrintable(address.toString()));
    FrmMainRSServ->UpdateStatus();
    QCOMPARE(FrmMainRSServ->StatusPanels[4]->text(),
             QStringLiteral("all:") + QString::number(TCPForm->ServerSocket->LocalPort()));

    // A listener that could not be opened says so.
    TCPForm->ServerSocket->SetActive(false);
    FrmMainRSServ->UpdateStatus();
    QCOMPARE(FrmMainRSServ->StatusPanels[4]->text(), QStringLiteral("off"));
}

QTEST_MAIN(tst_GatewayApp)
#include "tst_gateway_app.moc"
