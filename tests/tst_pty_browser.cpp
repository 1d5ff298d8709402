// The whole program with a simulated device on a pseudo-terminal: Connect
// scans, the status turns green, the browser is sent to the gateway once, and
// a real headless Chromium loads the device's page through the gateway.

#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "TDeviceSimulator.h"

#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QSignalSpy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

class tst_PtyBrowser : public QObject
{
    Q_OBJECT
private slots:
    void connectFindsTheDeviceAndABrowserShowsItsPage();
    void browserOpensOnlyWhenScanAndCheckReachTheDevice_data();
    void browserOpensOnlyWhenScanAndCheckReachTheDevice();
    void speculationRulesOfAnotherSiteReachNothing();
};

namespace {

const char ChromiumPath[] = "/usr/bin/chromium";

// The device's behaviour for one probe.
enum class TMode { Found, Garbage, Silent };

void setMode(TDeviceSimulator &sim, TMode mode)
{
    sim.setGarbage(mode == TMode::Garbage);
    sim.setSilent(mode == TMode::Silent);
}

// The program on a fresh settings folder, a simulator linked in that folder,
// the gateway on a free TCP port (the browser address names it).
struct TBench
{
    TTestRig rig;
    TDeviceSimulator sim;
    quint16 port = 0;

    // onDevice: the relay opens the device's port at once; else the scan
    // must find it.
    bool start(bool onDevice = false)
    {
        sim.setBaudRate(0);
        if (!sim.start())
            return false;
        port = freeTcpPort();
        RegWriteInt(QStringLiteral("TCP\\Port"), port);
        RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
        RegWriteInt(QStringLiteral("RS\\COM"), onDevice ? sim.comName().mid(3).toInt() : 250);
        rig.InitApplication();
        return port != 0 && TCPForm->ServerSocket->LocalPort() == port;
    }
    QString url() const { return QStringLiteral("http://localhost:%1/").arg(port); }
};

// Chromium headless with a fresh profile, loading one address and printing
// its DOM, as a user's browser would load it.
QStringList chromiumArguments(const QString &profile, const QString &url)
{
    return {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--user-data-dir=") + profile,
            QStringLiteral("--dump-dom"), url};
}

// A web site of someone else's, on another port of this machine: its page
// asks the browser to prefetch and to prerender two pages of the device.
// The page's load (and with it Chromium's run) ends only when release()
// answers the image it waits for.
class TOtherSite : public QObject
{
public:
    explicit TOtherSite(quint16 gatewayPort)
        : m_gatewayPort(gatewayPort)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, s, [this, s] { onRequest(s); });
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()); }
    QByteArray origin() const { return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort()); }
    void release()
    {
        for (QTcpSocket *s : std::as_const(m_waiting))
            if (s)
                s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        m_waiting.clear();
        m_released = true;
    }

private:
    void onRequest(QTcpSocket *s)
    {
        const QByteArray head = s->peek(8192);
        if (!head.contains("\r\n\r\n"))
            return;
        s->readAll();
        if (head.startsWith("GET /slow ") && !m_released) {
            m_waiting.append(s);
            return;
        }
        const QByteArray device = "http://localhost:" + QByteArray::number(m_gatewayPort);
        const QByteArray page =
            "<!doctype html><html><head><title>another site</title>"
            "<script type=\"speculationrules\">{"
            "\"prefetch\": [{\"urls\": [\"" + device + "/speculative-prefetch?relay=on\"], \"eagerness\": \"immediate\"}],"
            "\"prerender\": [{\"urls\": [\"" + device + "/speculative-prerender?relay=on\"], \"eagerness\": \"immediate\","
            " \"referrer_policy\": \"no-referrer\"}]}</script>"
            "</head><body><p>Nothing to see.</p><img src=\"/slow\"></body></html>";
        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(page.size())
                 + "\r\nConnection: close\r\n\r\n" + page);
    }

    QTcpServer m_server;
    quint16 m_gatewayPort;
    QList<QPointer<QTcpSocket>> m_waiting;
    bool m_released = false;
};

// A silent device: the relay's 1000 ms wait for the first byte runs out
// three times, driven here instead of waited for.
void timeOutTheProbe()
{
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    for (int tick = 0; tick < 3; ++tick)
        DistForm->TimerEndTimer();
}

} // namespace

void tst_PtyBrowser::connectFindsTheDeviceAndABrowserShowsItsPage()
{
    TBench bench;
    QVERIFY2(bench.start(), qPrintable(bench.sim.lastError()));
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    w->Timer1Timer();
    QCOMPARE(w->TrayImageIndex, 0);
    QCOMPARE(w->StatusBar1->palette().color(QPalette::Window), QColor(255, 0, 0));

    // The scan's reports are held back while the clicks are checked: a port
    // of the machine that fails at once would report before the test looks.
    auto held = std::make_unique<TMessageHold>(w);
    held->hold(WM_SV_DEVICE_STATE);
    QTest::mouseClick(w->BitBtnDetect, Qt::LeftButton);
    QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("Detect.."));
    QCOMPARE(DistForm->ScanState, quint8(1));
    const QStringList list = DistForm->PortList;
    const qint32 index = DistForm->ScanIndex;
    QVERIFY(list.join(QLatin1Char(' ')).contains(bench.sim.comName() + QLatin1Char('=')));

    // Connect again while the scan runs: no second scan, the text all the same.
    w->StaticTextDevice->setText(QStringLiteral("-"));
    QTest::mouseClick(w->BitBtnDetect, Qt::LeftButton);
    QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("Detect.."));
    QCOMPARE(DistForm->PortList, list);
    QCOMPARE(DistForm->ScanIndex, index);
    held->unhold(WM_SV_DEVICE_STATE);
    held->releaseAll(WM_SV_DEVICE_STATE);
    held.reset();

    // The scan, then the check after it, reach the device: the browser is
    // sent to the gateway, once.
    QTRY_COMPARE_WITH_TIMEOUT(bench.rig.opened.size(), 1, 30000);
    QCOMPARE(bench.rig.opened.first(), bench.url());
    QCOMPARE(w->OpenBrowserPending, 0);
    QVERIFY(w->StaticTextDevice->text().startsWith(bench.sim.comName() + QStringLiteral(": Found Device")));
    w->Timer1Timer();
    QCOMPARE(w->StatusPanels[0]->text(), bench.sim.comName());
    QCOMPARE(w->TrayImageIndex, 1);
    QCOMPARE(w->StatusBar1->palette().color(QPalette::Window), QColor(0, 128, 0));

    // Check Device: the text says so until the device has answered; no
    // second browser.
    w->CheckDevice1Click();
    QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("Check.."));
    QTRY_VERIFY_WITH_TIMEOUT(w->StaticTextDevice->text().contains(QLatin1String("Found Device")), 10000);
    QCOMPARE(bench.rig.opened.size(), 1);

    if (!QFileInfo::exists(QLatin1String(ChromiumPath)))
        QSKIP("/usr/bin/chromium is not installed (scripts/test.sh installs it): "
              "the page was not loaded in a real browser");

    // A real browser at the address the program opened: the device's page
    // comes back through the gateway and the serial line.
    QTemporaryDir profile;
    QProcess chromium;
    chromium.setProgram(QLatin1String(ChromiumPath));
    chromium.setArguments(chromiumArguments(profile.path(), bench.rig.opened.first()));
    QSignalSpy finished(&chromium, &QProcess::finished);
    const qint64 before = bench.sim.bytesWritten();
    chromium.start();
    QVERIFY2(chromium.waitForStarted(10000), qPrintable(chromium.errorString()));
    // Wait with the event loop running: the program serves the request.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, 90000);
    const QByteArray dom = chromium.readAllStandardOutput();
    QVERIFY2(chromium.exitStatus() == QProcess::NormalExit && chromium.exitCode() == 0,
             chromium.readAllStandardError().right(2000).constData());
    QVERIFY2(dom.contains("<h1>Simulated device</h1>"), dom.left(2000).constData());
    QVERIFY(bench.sim.bytesWritten() > before);
    w->Timer1Timer();
    QVERIFY(TCPForm->LastClientId >= 1);
    QCOMPARE(w->StatusPanels[1]->text(), QStringLiteral("Id:%1").arg(TCPForm->LastClientId));
}

void tst_PtyBrowser::browserOpensOnlyWhenScanAndCheckReachTheDevice_data()
{
    QTest::addColumn<int>("scan");    // TMode while the scan probes
    QTest::addColumn<int>("check");   // TMode for the check after it
    QTest::addColumn<bool>("opens");
    QTest::newRow("found, found") << int(TMode::Found) << int(TMode::Found) << true;
    QTest::newRow("unknown device, found") << int(TMode::Garbage) << int(TMode::Found) << true;
    QTest::newRow("found, unknown device") << int(TMode::Found) << int(TMode::Garbage) << true;
    QTest::newRow("time out, found") << int(TMode::Silent) << int(TMode::Found) << false;
    QTest::newRow("found, time out") << int(TMode::Found) << int(TMode::Silent) << false;
}

void tst_PtyBrowser::browserOpensOnlyWhenScanAndCheckReachTheDevice()
{
    QFETCH(int, scan);
    QFETCH(int, check);
    QFETCH(bool, opens);
    TBench bench;
    QVERIFY2(bench.start(), qPrintable(bench.sim.lastError()));
    QSignalSpy probes(&bench.sim, &TDeviceSimulator::requestReceived);
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);

    setMode(bench.sim, TMode(scan));
    FrmMainRSServ->BitBtnDetectClick();
    QTRY_VERIFY_WITH_TIMEOUT(probes.count() >= 1, 10000);
    if (TMode(scan) == TMode::Silent)
        timeOutTheProbe();
    QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_SCAN_DONE), 1, 30000);
    QCOMPARE(DistForm->BestState > 3, TMode(scan) != TMode::Silent);

    // The device changes its behaviour before the check after the scan.
    setMode(bench.sim, TMode(check));
    const int before = probes.count();
    hold.releaseAll(WM_SV_SCAN_DONE);
    QCOMPARE(FrmMainRSServ->OpenBrowserPending, TMode(scan) != TMode::Silent ? 1 : 0);
    if (TMode(scan) != TMode::Silent) {
        // The check goes to the port the scan chose. (After a scan that found
        // nothing, the settings' port is reopened, and that has no device.)
        QTRY_VERIFY_WITH_TIMEOUT(probes.count() > before, 10000);
        if (TMode(check) == TMode::Silent)
            timeOutTheProbe();
    }
    QTRY_VERIFY_WITH_TIMEOUT(DistForm->DeviceState != 1, 10000);
    QCOMPARE(FrmMainRSServ->OpenBrowserPending, 0);
    QCOMPARE(bench.rig.opened, opens ? QStringList{bench.url()} : QStringList());

    // A later successful check opens nothing more.
    setMode(bench.sim, TMode::Found);
    // (the device's port, chosen in the dialog: Check Device reopens it)
    FormParams->ComboBox_PortRS->setCurrentIndex(bench.sim.comName().mid(3).toInt() - 1);
    FrmMainRSServ->CheckDevice1Click();
    QCOMPARE(FrmMainRSServ->StaticTextDevice->text(), QStringLiteral("Check.."));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 10000);
    QCOMPARE(bench.rig.opened, opens ? QStringList{bench.url()} : QStringList());
}

void tst_PtyBrowser::speculationRulesOfAnotherSiteReachNothing()
{
    if (!QFileInfo::exists(QLatin1String(ChromiumPath)))
        QSKIP("/usr/bin/chromium is not installed (scripts/test.sh installs it)");
    TBench bench;
    QVERIFY2(bench.start(true), qPrintable(bench.sim.lastError()));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 10000);   // the device answers on the line
    QSignalSpy heard(&bench.sim, &TDeviceSimulator::requestReceived);
    TOtherSite site(bench.port);
    QVERIFY(site.listen());

    // A real browser opens the other site's page. Chromium fetches both
    // rules' pages at once, headless too, each as if its address had been
    // typed (Sec-Fetch-Site: none), marked only by Sec-Purpose.
    QTemporaryDir profile;
    QProcess chromium;
    chromium.setProgram(QLatin1String(ChromiumPath));
    chromium.setArguments(chromiumArguments(profile.path(), site.url()));
    QSignalSpy finished(&chromium, &QProcess::finished);
    const qint32 before = TCPForm->LastClientId;
    // (By localhost, Chromium may come from ::1 or 127.0.0.1.)
    const QString refusal = QStringLiteral("Refused prefetch and prerender requests from pages of \"%1\"")
                                .arg(QLatin1String(site.origin()));
    const QString withoutReferer =
        QStringLiteral("Refused prefetch and prerender requests from a page of another site");
    chromium.start();
    QVERIFY2(chromium.waitForStarted(10000), qPrintable(chromium.errorString()));
    const bool bothCame = QTest::qWaitFor(
        [&] {
            const QString log = DistForm->Memo1->toPlainText();
            return log.contains(refusal) && log.contains(withoutReferer);
        },
        60000);
    site.release();
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, 60000);
    QVERIFY2(bothCame, qPrintable(QStringLiteral("the gateway saw %1 connections; log:\n%2")
                                      .arg(TCPForm->LastClientId - before)
                                      .arg(DistForm->Memo1->toPlainText())));
    QVERIFY(chromium.readAllStandardOutput().contains("Nothing to see."));
    for (const QList<QVariant> &request : std::as_const(heard))
        QVERIFY2(!request.at(1).toByteArray().startsWith("/speculative-"), request.at(1).toByteArray().constData());
}

QTEST_MAIN(tst_PtyBrowser)

#include "tst_pty_browser.moc"
