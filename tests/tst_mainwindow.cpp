#include "TTestRig.h"

#include "about/TFormAbout.h"
#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TMessageQueue.h"
#include "platform/TServerSocket.h"
#include "relay/DistLog.h"
#include "relay/TDistForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOptionComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>

// The main window as a user meets it: its layout, the status bar and tray
// icon, the browser launch after a scan, the close question, Hide and Show.
class tst_MainWindow : public QObject
{
    Q_OBJECT
private slots:
    void windowIsLaidOutAsDesigned();
    void menusCallTheirCommands_data();
    void menusCallTheirCommands();
    void statusIsEmptyAndTrayRedUntilTheFirstRefresh();
    void statusShowsPortClientsAndAnswerTime();
    void statusColourAndTrayFollowTheDevice_data();
    void statusColourAndTrayFollowTheDevice();
    void browserOpensOnlyAfterAScanAndACheckThatReachedADevice_data();
    void browserOpensOnlyAfterAScanAndACheckThatReachedADevice();
    void browserAddressFollowsAPortChangeAndRestart();
    void closeQuestion_data();
    void closeQuestion();
    void closeConfirmedSilencesEveryHandler();
    void hideAndShow_data();
    void hideAndShow();
    void startHidden_data();
    void startHidden();
    void showRequestDuringTheWaitForATray();
    void trayClickShowsOrHides();
    void trayToolTipText_data();
    void trayToolTipText();
    void trayToolTipFollowsTheState();
    void otherWindowsBelongToTheMainWindow();
    void noTextIsCut_data();
    void noTextIsCut();
    void deviceTextReadsAsInTheLog_data();
    void deviceTextReadsAsInTheLog();
};

namespace {

// A TCP port that nothing listens on right now.
// Swallows the device check's reports while it lives, so a scan step that
// fails at once (a busy port of the machine) cannot overwrite the text the
// command has just set.
class TReportsHeld final : public QObject
{
public:
    TReportsHeld() { FrmMainRSServ->installEventFilter(this); }
    ~TReportsHeld() override { FrmMainRSServ->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        return int(e->type()) == WM_SV_DEVICE_STATE;
    }
};

// The colour the status bar really shows, read from its rendering at a spot
// that no panel text covers.
QColor paintedStatusColour()
{
    // The whole window is rendered: a bar that paints no background of its
    // own would show the window's colour there. Wider than the panels need,
    // so that the bar's right end is free of them.
    FrmMainRSServ->resize(FrmMainRSServ->minimumWidth() + 100, FrmMainRSServ->height());
    QStatusBar *bar = FrmMainRSServ->StatusBar1;
    const QImage image = FrmMainRSServ->grab().toImage();
    const QPoint spot = bar->mapTo(FrmMainRSServ, QPoint(bar->width() - 3, bar->height() / 2));
    return image.pixelColor(spot);
}

QStringList panelTexts()
{
    QStringList texts;
    for (QLabel *panel : FrmMainRSServ->StatusPanels)
        texts << panel->text();
    return texts;
}

void startRig(TTestRig &rig)
{
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("RS\\COM"), 250);   // maps to nothing: stays closed
    rig.InitApplication();
    // The periodic device check and status refresh are driven by the tests.
    DistForm->TimerCheck.stop();
    FrmMainRSServ->Timer1.stop();
}

} // namespace

void tst_MainWindow::windowIsLaidOutAsDesigned()
{
    TTestRig rig;
    TFrmMainRSServ *w = FrmMainRSServ;
    QCOMPARE(w->objectName(), QStringLiteral("FrmMainRSServ"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Morvane"));
    for (const char *name : {"PanelBt", "BitBtnDetect", "PanelTxt", "StaticTextDevice", "StatusBar1"})
        QVERIFY2(w->findChild<QWidget *>(QLatin1String(name)), name);

    QCOMPARE(w->BitBtnDetect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->BitBtnDetect->iconSize(), QSize(20, 20));
    QVERIFY(!w->BitBtnDetect->icon().isNull());
    QCOMPARE(w->BitBtnDetect->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("..."));
    // A device's text is shown as it is, never as markup.
    QCOMPARE(w->StaticTextDevice->textFormat(), Qt::PlainText);
    QCOMPARE(w->PanelBt->height(), 89);

    // Client area 292 x 304 below the menu bar at least, more where the
    // fonts need it; it starts at its smallest.
    const int menuHeight = w->menuBar()->sizeHint().height();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QVERIFY(w->minimumSize().width() >= 292);
    QVERIFY(w->minimumSize().height() >= 304 + menuHeight);
    QCOMPARE(w->size(), w->minimumSize());
    QVERIFY(w->maximumWidth() > w->width());   // resizable
    const Qt::WindowFlags flags = w->windowFlags();
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

    // Five status panels, each at least 50 wide.
    for (QLabel *panel : w->StatusPanels) {
        QVERIFY(panel);
        QCOMPARE(panel->parentWidget(), static_cast<QWidget *>(w->StatusBar1));
        QVERIFY(panel->minimumWidth() >= 50);
    }

    // The program icon on every window, the tray icon's tooltip.
    QVERIFY(!QApplication::windowIcon().isNull());
    QVERIFY(!w->windowIcon().isNull());
    QVERIFY(!FormParams->windowIcon().isNull());
    QVERIFY(!DistForm->windowIcon().isNull());
    QVERIFY(w->abfTrayIcon1);
    QCOMPARE(w->abfTrayIcon1->toolTip(), QStringLiteral("Morvane"));   // until the first refresh
    QCOMPARE(w->abfTrayIcon1->contextMenu(), w->PopupMenu1);

    // Centred on the screen when first shown.
    const QRect area = w->screen()->availableGeometry();
    QVERIFY(qAbs(w->frameGeometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(w->frameGeometry().center().y() - area.center().y()) <= 1);
}

void tst_MainWindow::menusCallTheirCommands_data()
{
    QTest::addColumn<QString>("menu");     // "main" or "tray"
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("Action") << QStringLiteral("Action")
                            << QStringList{QStringLiteral("Start"), QStringLiteral("Check Device"),
                                           QString(), QStringLiteral("Start with the desktop session"),
                                           QString(), QStringLiteral("Exit")}
                            << QStringList{QStringLiteral("Start1"), QStringLiteral("CheckDevice1"),
                                           QStringLiteral("N2"), QStringLiteral("AutoStart1"),
                                           QStringLiteral("N3"), QStringLiteral("Exit1")};
    QTest::newRow("main menu bar") << QStringLiteral("main")
                                   << QStringList{QStringLiteral("Action"), QStringLiteral("Settings"),
                                                  QStringLiteral("Information"), QStringLiteral("About")}
                                   << QStringList{QStringLiteral("Action1"), QStringLiteral("N1"),
                                                  QStringLiteral("N4"), QStringLiteral("About1")};
    QTest::newRow("tray") << QStringLiteral("tray")
                          << QStringList{QStringLiteral("Show"), QStringLiteral("Hide"), QString(),
                                         QStringLiteral("Exit")}
                          << QStringList{QStringLiteral("N5"), QStringLiteral("N6"), QStringLiteral("N8"),
                                         QStringLiteral("N7")};
}

void tst_MainWindow::menusCallTheirCommands()
{
    QFETCH(QString, menu);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, names);
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    QList<QAction *> entries;
    if (menu == QLatin1String("main"))
        entries = w->menuBar()->actions();
    else if (menu == QLatin1String("tray"))
        entries = w->PopupMenu1->actions();
    else
        entries = w->Action1->menu()->actions();
    QStringList shownCaptions;
    QStringList shownNames;
    for (QAction *entry : entries) {
        shownCaptions << (entry->isSeparator() ? QString() : entry->text());
        shownNames << (entry->menu() ? entry->menu()->objectName() : entry->objectName());
    }
    QCOMPARE(shownCaptions, captions);
    QCOMPARE(shownNames, names);

    // Triggering an entry runs its command; the windows it opens are modeless.
    if (menu == QLatin1String("main")) {
        const std::pair<QAction *, QWidget *> opens[] = {
            {w->N1, FormParams}, {w->N4, DistForm}, {w->About1, FormAbout}};
        for (const auto &[entry, window] : opens) {
            QVERIFY(!window->isVisible());
            entry->trigger();
            QVERIFY(window->isVisible());
            QVERIFY(!window->isModal());
            window->hide();
        }
    } else if (menu == QLatin1String("Action")) {
        {
            TReportsHeld held;
            w->Start1->trigger();
            QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("Detect.."));
            QCOMPARE(DistForm->ScanState, quint8(1));
        }
        // Exit asks the close question; No keeps everything.
        rig.answers.push_back(TModalResult::No);
        w->show();
        w->Exit1->trigger();
        QCOMPARE(rig.boxes.size(), size_t(1));
        QVERIFY(w->isVisible());
    } else {
        w->show();
        w->TrayAvailable = [] { return true; };
        w->N6->trigger();
        QVERIFY(!w->isVisible());
        w->N5->trigger();
        QVERIFY(w->isVisible());
        rig.answers.push_back(TModalResult::No);
        w->N7->trigger();
        QCOMPARE(rig.boxes.size(), size_t(1));
    }
}

void tst_MainWindow::statusIsEmptyAndTrayRedUntilTheFirstRefresh()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    TFrmMainRSServ *w = FrmMainRSServ;
    QCOMPARE(panelTexts(), QStringList(5, QString()));
    QCOMPARE(w->TrayImageIndex, 0);
    QCOMPARE(w->abfTrayIcon1->icon().cacheKey(), w->ImageList1[0].cacheKey());
    // Red or green only from the first refresh on.
    const QColor before = w->StatusBar1->palette().color(QPalette::Window);
    QVERIFY(before != TFrmMainRSServ::OnlineColour());
    QVERIFY(before != TFrmMainRSServ::OfflineColour());

    // The 500 ms timer does the first refresh.
    QCOMPARE(w->Timer1.interval(), 500);
    QVERIFY(w->Timer1.isActive());
    QTRY_VERIFY(!w->StatusPanels[1]->text().isEmpty());
    QCOMPARE(w->StatusPanels[1]->text(), QStringLiteral("Id:0"));
}

void tst_MainWindow::statusShowsPortClientsAndAnswerTime()
{
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;

    // No client ever connected.
    w->Timer1Timer();
    const QString listen = QStringLiteral("all:%1").arg(TCPForm->ServerSocket->LocalPort());
    QCOMPARE(panelTexts(), (QStringList{QStringLiteral("COM250"), QStringLiteral("Id:0"),
                                        QStringLiteral("c:0/0"), QStringLiteral("t:0"), listen}));

    // A real client connects: the accept event refreshes the status.
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, TCPForm->ServerSocket->LocalPort());
    QVERIFY(first.waitForConnected(5000));
    QTRY_COMPARE(w->StatusPanels[1]->text(), QStringLiteral("Id:1"));
    QTRY_COMPARE(w->StatusPanels[2]->text(), QStringLiteral("c:1/1"));

    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, TCPForm->ServerSocket->LocalPort());
    QVERIFY(second.waitForConnected(5000));
    QTRY_COMPARE(w->StatusPanels[2]->text(), QStringLiteral("c:2/2"));
    QCOMPARE(w->StatusPanels[1]->text(), QStringLiteral("Id:2"));

    // A client that leaves: the closed event refreshes it again.
    first.disconnectFromHost();
    QTRY_COMPARE(w->StatusPanels[2]->text(), QStringLiteral("c:1/1"));
    QCOMPARE(w->StatusPanels[1]->text(), QStringLiteral("Id:2"));

    // The last answer time, as the relay measured it.
    DistForm->LastResponseTime = 105;
    w->Timer1Timer();
    QCOMPARE(w->StatusPanels[3]->text(), QStringLiteral("t:105"));
}

void tst_MainWindow::statusColourAndTrayFollowTheDevice_data()
{
    QTest::addColumn<QList<bool>>("online");   // DeviceOnline at each refresh
    QTest::newRow("offline") << QList<bool>{false};
    QTest::newRow("online") << QList<bool>{true};
    QTest::newRow("online then offline") << QList<bool>{true, false};
    QTest::newRow("offline, online, online") << QList<bool>{false, true, true};
}

void tst_MainWindow::statusColourAndTrayFollowTheDevice()
{
    QFETCH(QList<bool>, online);
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    for (bool on : online) {
        DistForm->DeviceOnline = on;
        w->Timer1Timer();
        const QColor expected = on ? QColor(0, 128, 0) : QColor(255, 0, 0);
        QCOMPARE(w->StatusBar1->palette().color(QPalette::Window), expected);
        QCOMPARE(paintedStatusColour(), expected);   // and the style really paints it
        QCOMPARE(w->TrayImageIndex, on ? 1 : 0);
        QCOMPARE(w->abfTrayIcon1->icon().cacheKey(), w->ImageList1[on ? 1 : 0].cacheKey());
        // The windows' icon (task bar, window list) follows as well.
        QCOMPARE(QApplication::windowIcon().cacheKey(), w->ProgramIcons[on ? 1 : 0].cacheKey());
        QCOMPARE(w->windowIcon().cacheKey(), w->ProgramIcons[on ? 1 : 0].cacheKey());
        QCOMPARE(FormParams->windowIcon().cacheKey(), w->ProgramIcons[on ? 1 : 0].cacheKey());
    }
    // Red and green icons differ where the dot is.
    const QImage red = w->ProgramIcons[0].pixmap(48).toImage();
    const QImage green = w->ProgramIcons[1].pixmap(48).toImage();
    const QPoint dot(48 / 5, 48 * 4 / 5);
    QVERIFY(red.pixelColor(dot).red() > 150 && red.pixelColor(dot).green() < 80);
    QVERIFY(green.pixelColor(dot).green() > 120 && green.pixelColor(dot).red() < 80);
    // The two plug images differ (red and green dot).
    QVERIFY(w->ImageList1[0].pixmap(48).toImage() != w->ImageList1[1].pixmap(48).toImage());
}

void tst_MainWindow::browserOpensOnlyAfterAScanAndACheckThatReachedADevice_data()
{
    QTest::addColumn<int>("best");        // BestState at the end of the scan
    QTest::addColumn<int>("check");       // DeviceState of the check after it
    QTest::addColumn<bool>("opens");
    QTest::newRow("found, found") << 7 << 7 << true;
    QTest::newRow("unknown device, unknown device") << 4 << 4 << true;
    QTest::newRow("found, time out") << 7 << 3 << false;
    QTest::newRow("found, COM error") << 7 << 2 << false;
    QTest::newRow("time out, found") << 3 << 7 << false;
    QTest::newRow("nothing, found") << 0 << 7 << false;
}

void tst_MainWindow::browserOpensOnlyAfterAScanAndACheckThatReachedADevice()
{
    QFETCH(int, best);
    QFETCH(int, check);
    QFETCH(bool, opens);
    TTestRig rig;
    const quint16 port = freeTcpPort();
    QVERIFY(port != 0);
    RegWriteInt(QStringLiteral("TCP\\Port"), port);
    RegWriteInt(QStringLiteral("RS\\COM"), 250);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    TFrmMainRSServ *w = FrmMainRSServ;

    // A check report with nothing pending only refreshes the display.
    DistForm->DeviceState = 7;
    DistForm->DeviceText = "COM250: Found Device\r\nID=1";
    SendMessageToMain(WM_SV_DEVICE_STATE);
    QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("COM250: Found Device\nID=1"));
    QVERIFY(rig.opened.isEmpty());

    // The scan ends. The relay is kept busy (a client's request is out), so
    // the check that the end of the scan starts waits, and the test reports
    // its result.
    DistForm->Ledger.Ask(1, 3, false);
    DistForm->BestState = quint8(best);
    QVERIFY(DistForm->ProbeBuf.isEmpty());
    PostMessageToMain(WM_SV_SCAN_DONE);
    QTRY_VERIFY(!DistForm->ProbeBuf.isEmpty());   // the check after the scan is asked for
    QCOMPARE(w->OpenBrowserPending, best > 3 ? 1 : 0);

    DistForm->DeviceState = quint8(check);
    DistForm->DeviceText = "COM250: checked";
    SendMessageToMain(WM_SV_DEVICE_STATE);
    QCOMPARE(w->OpenBrowserPending, 0);
    const QStringList expected = opens ? QStringList{QStringLiteral("http://localhost:%1/").arg(port)}
                                       : QStringList();
    QCOMPARE(rig.opened, expected);
    QCOMPARE(w->BrowserUrl, QStringLiteral("http:\\\\localhost:%1").arg(port));
    QCOMPARE(w->BrowserUrl.size(), 17 + QString::number(port).size());

    // Later successful checks open nothing more.
    DistForm->DeviceState = 7;
    SendMessageToMain(WM_SV_DEVICE_STATE);
    SendMessageToMain(WM_SV_DEVICE_STATE);
    QCOMPARE(rig.opened, expected);
}

void tst_MainWindow::browserAddressFollowsAPortChangeAndRestart()
{
    TTestRig rig;
    const quint16 first = freeTcpPort();
    QVERIFY(first != 0);
    RegWriteInt(QStringLiteral("TCP\\Port"), first);
    RegWriteInt(QStringLiteral("RS\\COM"), 250);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    QCOMPARE(FrmMainRSServ->BrowserUrl, QStringLiteral("http:\\\\localhost:%1").arg(first));

    // The user saves another TCP port in the Settings dialog.
    quint16 second = freeTcpPort();
    while (second == first)
        second = freeTcpPort();
    FormParams->EditTCPPort->setText(QString::number(second));
    FormParams->BtSaveClick();
    QCOMPARE(FrmMainRSServ->BrowserUrl, QStringLiteral("http:\\\\localhost:%1").arg(first));
    QTRY_COMPARE(FrmMainRSServ->BrowserUrl, QStringLiteral("http:\\\\localhost:%1").arg(second));
    QCOMPARE(TCPForm->ServerSocket->LocalPort(), second);

    // And the browser is sent there.
    FrmMainRSServ->OpenBrowser();
    QCOMPARE(rig.opened, QStringList{QStringLiteral("http://localhost:%1/").arg(second)});
}

void tst_MainWindow::closeQuestion_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("answer");   // TModalResult
    for (const char *way : {"close button", "Action Exit", "tray Exit"}) {
        QTest::addRow("%s, No", way) << QString::fromLatin1(way) << int(TModalResult::No);
        QTest::addRow("%s, box closed", way) << QString::fromLatin1(way) << int(TModalResult::None);
        QTest::addRow("%s, Yes", way) << QString::fromLatin1(way) << int(TModalResult::Yes);
    }
}

void tst_MainWindow::closeQuestion()
{
    QFETCH(QString, way);
    QFETCH(int, answer);
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const quint16 port = TCPForm->ServerSocket->LocalPort();

    rig.answers.push_back(TModalResult(answer));
    if (way == QLatin1String("close button"))
        w->close();
    else if (way == QLatin1String("Action Exit"))
        w->Exit1Click();
    else
        w->N7Click();

    QCOMPARE(rig.boxes.size(), size_t(1));
    QCOMPARE(rig.boxes[0].text, QStringLiteral("Do you want to close the program?"));
    QCOMPARE(rig.boxes[0].type, TMsgDlgType::Confirmation);
    QCOMPARE(rig.boxes[0].buttons, (std::vector<TMsgDlgBtn>{TMsgDlgBtn::Yes, TMsgDlgBtn::No}));
    QVERIFY(rig.boxes[0].caption.isEmpty() || rig.boxes[0].caption == QLatin1String("Confirm"));

    const bool yes = TModalResult(answer) == TModalResult::Yes;
    QCOMPARE(AppClosing, yes);
    QCOMPARE(CommShutdown, yes);
    QCOMPARE(ApplicationTerminated(), yes);
    QCOMPARE(w->isVisible(), !yes);
    if (!yes) {
        // Every module goes on: the gateway still serves.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(w->StatusPanels[1]->text(), QStringLiteral("Id:1"));
    }
}

void tst_MainWindow::closeConfirmedSilencesEveryHandler()
{
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    w->Timer1Timer();
    const QStringList panels = panelTexts();

    // Events queued while the question is open are handled only after it.
    PostMessageToMain(WM_SV_TCP_ACCEPT);
    PostMessageToMain(WM_SV_SCAN_DONE);
    DistForm->BestState = 7;
    rig.answers.push_back(TModalResult::Yes);
    w->close();
    QVERIFY(AppClosing);

    // Queued, newly posted and sent events all fall silent.
    DistForm->LastResponseTime = 999;
    DistForm->DeviceOnline = true;
    DistForm->DeviceState = 7;
    DistForm->DeviceText = "COM250: Found Device\r\n";
    PostMessageToMain(WM_SV_TCP_ACCEPT);
    PostMessageToMain(WM_SV_SHOW, 1, 1);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    SendMessageToMain(WM_SV_DEVICE_STATE);
    QCOMPARE(panelTexts(), panels);
    QCOMPARE(w->OpenBrowserPending, 0);
    QCOMPARE(w->StaticTextDevice->text(), QStringLiteral("..."));
    QVERIFY(!w->isVisible());
    QVERIFY(rig.opened.isEmpty());
}

void tst_MainWindow::hideAndShow_data()
{
    QTest::addColumn<bool>("tray");
    QTest::newRow("with a system tray") << true;
    QTest::newRow("without a system tray") << false;
}

void tst_MainWindow::hideAndShow()
{
    QFETCH(bool, tray);
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->TrayAvailable = [tray] { return tray; };
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    w->N6Click();   // Hide
    if (tray) {
        QVERIFY(!w->isVisible());
    } else {
        // Nowhere to find it again: only minimised, still on the task bar.
        QVERIFY(w->isVisible());
        QTRY_VERIFY(w->isMinimized());
    }
    QVERIFY(w->abfTrayIcon1);
    QVERIFY(!AppClosing);

    w->N5Click();   // Show
    QTRY_VERIFY(w->isVisible() && !w->isMinimized());

    // A second start's show request brings it back the same way.
    w->N6Click();
    QTRY_VERIFY(!w->isVisible() || w->isMinimized());
    const auto handle = reinterpret_cast<qintptr>(MainForm());
    PostMessageToMain(WM_SV_SHOW, handle, handle);
    QTRY_VERIFY(w->isVisible() && !w->isMinimized());
}

void tst_MainWindow::startHidden_data()
{
    QTest::addColumn<bool>("tray");        // a tray at the start
    QTest::addColumn<int>("trayAtTick");   // a tray appears at this tick of the wait (-1: never)
    QTest::addColumn<bool>("minimised");   // the outcome: minimised, or in the tray
    QTest::newRow("with a system tray") << true << -1 << false;
    QTest::newRow("without a system tray") << false << -1 << true;
    QTest::newRow("a tray that comes during the wait") << false << 3 << false;
    QTest::newRow("a tray that comes at the last tick") << false << 5 << false;
    QTest::newRow("a tray that comes too late") << false << 6 << true;
}

void tst_MainWindow::startHidden()
{
    // --hidden: into the tray, or minimised where there is none after a wait.
    QFETCH(bool, tray);
    QFETCH(int, trayAtTick);
    QFETCH(bool, minimised);
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    int tick = 0;
    w->TrayAvailable = [&] { return tray || (trayAtTick >= 0 && tick >= trayAtTick); };
    QCOMPARE(w->TrayWaitTicks * w->TimerTray.interval(), 5000);   // the real wait: five seconds
    w->TrayWaitTicks = 5;
    w->StartHidden();
    // The ticks are driven here.
    QCOMPARE(w->TimerTray.isActive(), !tray);
    w->TimerTray.stop();
    // Out of sight while it waits for a tray.
    for (tick = 1; tick < 5; ++tick) {
        w->TimerTrayTimer();
        QVERIFY(!w->isVisible());
    }
    w->TimerTrayTimer();   // the last tick
    if (minimised) {
        QVERIFY(w->isVisible());
        QTRY_VERIFY(w->isMinimized());
    } else {
        QVERIFY(!w->isVisible());
    }
    QVERIFY(!w->TimerTray.isActive());
    // Shown again from the tray or by a later start, centred as at a normal
    // start. (Restored from minimised, the window is where the window
    // manager restores it: tst_x11desktop.)
    w->N5Click();
    QTRY_VERIFY(w->isVisible() && !w->isMinimized());
    const QRect area = w->screen()->availableGeometry();
    if (!minimised)
        QVERIFY(qAbs(w->frameGeometry().center().x() - area.center().x()) <= 1);
}

void tst_MainWindow::showRequestDuringTheWaitForATray()
{
    // A later start asks for the window while --hidden still waits for a
    // tray: it is shown, and the wait ends there.
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->TrayAvailable = [] { return false; };
    w->TrayWaitTicks = 3;
    w->StartHidden();
    w->TimerTray.stop();
    w->TimerTrayTimer();
    QVERIFY(!w->isVisible());
    const auto handle = reinterpret_cast<qintptr>(MainForm());
    PostMessageToMain(WM_SV_SHOW, handle, handle);
    QTRY_VERIFY(w->isVisible() && !w->isMinimized());
    for (int tick = 0; tick < 5; ++tick)
        w->TimerTrayTimer();
    QVERIFY(w->isVisible() && !w->isMinimized());
}

void tst_MainWindow::trayClickShowsOrHides()
{
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const auto click = [w](QSystemTrayIcon::ActivationReason reason) {
        emit w->abfTrayIcon1->activated(reason);
    };

    click(QSystemTrayIcon::Trigger);   // shown: hides
    QVERIFY(!w->isVisible());
    click(QSystemTrayIcon::Context);   // the menu's click changes nothing
    click(QSystemTrayIcon::DoubleClick);
    QVERIFY(!w->isVisible());
    click(QSystemTrayIcon::Trigger);   // hidden: shows
    QTRY_VERIFY(w->isVisible() && !w->isMinimized());
    click(QSystemTrayIcon::Context);
    QVERIFY(w->isVisible());

    w->showMinimized();                // minimised: shows it normally
    QTRY_VERIFY(w->isMinimized());
    click(QSystemTrayIcon::Trigger);
    QTRY_VERIFY(w->isVisible() && !w->isMinimized());
    QVERIFY(!AppClosing);
    QVERIFY(rig.boxes.empty());
}

void tst_MainWindow::trayToolTipText_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("time");
    QTest::addColumn<QString>("answersEnd");
    QTest::addColumn<QString>("expected");
    QTest::newRow("found") << QStringLiteral("COM3") << true << 105 << QString()
                           << QStringLiteral("Morvane: COM3, device found\nLast answer time: 105 ms");
    QTest::newRow("not found") << QStringLiteral("COM250") << false << 0 << QString()
                               << QStringLiteral("Morvane: COM250, no device found\nLast answer time: 0 ms");
    QTest::newRow("no answer yet") << QStringLiteral("COM250") << false << -1 << QString()
                                   << QStringLiteral("Morvane: COM250, no device found\n"
                                                     "Last answer time: no browser request answered yet");
    // The device answered the device check, no browser has asked yet.
    QTest::newRow("device found, no browser yet")
        << QStringLiteral("COM3") << true << -1 << QString()
        << QStringLiteral("Morvane: COM3, device found\nLast answer time: no browser request answered yet");
    QTest::newRow("how answers end")
        << QStringLiteral("COM3") << true << 0 << QStringLiteral("Answers end by their framing (automatic)")
        << QStringLiteral("Morvane: COM3, device found\nLast answer time: 0 ms\n"
                          "Answers end by their framing (automatic)");
}

void tst_MainWindow::trayToolTipText()
{
    QFETCH(QString, port);
    QFETCH(bool, online);
    QFETCH(int, time);
    QFETCH(QString, answersEnd);
    QFETCH(QString, expected);
    const std::optional<qint32> measured = time >= 0 ? std::optional<qint32>(time) : std::nullopt;
    QCOMPARE(TFrmMainRSServ::TrayToolTipText(port, online, measured, answersEnd), expected);
}

void tst_MainWindow::trayToolTipFollowsTheState()
{
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    const QString earning = DistForm->Ledger.Trust().Describe();
    QVERIFY2(earning.contains(QStringLiteral("0 of 3")), qPrintable(earning));
    w->Timer1Timer();
    QCOMPARE(w->abfTrayIcon1->toolTip(),
             TFrmMainRSServ::TrayToolTipText(QStringLiteral("COM250"), false, std::nullopt, earning));
    QVERIFY(w->abfTrayIcon1->toolTip().contains(QStringLiteral("no browser request answered yet")));
    QCOMPARE(w->StatusPanels[3]->toolTip(),
             QStringLiteral("Last answer time: no browser request answered yet\n") + earning);

    // A client got its answer: the relay measured it.
    DistForm->DeviceOnline = true;
    DistForm->LastResponseTime = 87;
    DistForm->ResponseTimed = true;
    w->Timer1Timer();
    QCOMPARE(w->abfTrayIcon1->toolTip(),
             TFrmMainRSServ::TrayToolTipText(QStringLiteral("COM250"), true, 87, earning));

    // The device proves its framing: the next refresh says how answers end now.
    for (int i = 0; i < TFramingTrust::ConfirmationsToTrust; ++i)
        DistForm->Ledger.Trust().Confirmed();
    const QString trusted = DistForm->Ledger.Trust().Describe();
    QCOMPARE(trusted, QStringLiteral("Answers end by their framing (automatic)"));
    w->Timer1Timer();
    QCOMPARE(w->abfTrayIcon1->toolTip(),
             TFrmMainRSServ::TrayToolTipText(QStringLiteral("COM250"), true, 87, trusted));
    QCOMPARE(w->StatusPanels[3]->toolTip(), QStringLiteral("Last answer time: 87 ms\n") + trusted);

    // The device stops answering: the next refresh says so.
    DistForm->DeviceOnline = false;
    w->Timer1Timer();
    QCOMPARE(w->abfTrayIcon1->toolTip(),
             TFrmMainRSServ::TrayToolTipText(QStringLiteral("COM250"), false, 87, trusted));
}

void tst_MainWindow::otherWindowsBelongToTheMainWindow()
{
    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const std::pair<QAction *, QWidget *> opens[] = {{w->N1, FormParams}, {w->N4, DistForm}, {w->About1, FormAbout}};
    for (const auto &[entry, window] : opens) {
        entry->trigger();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // A window of its own, owned by the main window: the desktop keeps it
        // with the main window instead of giving it a task bar entry.
        QVERIFY(window->isWindow());
        QCOMPARE(window->parentWidget(), static_cast<QWidget *>(w));
        QVERIFY(window->windowHandle());
        QCOMPARE(window->windowHandle()->transientParent(), w->windowHandle());
        // Hiding the main window (to the tray) leaves an open one alone.
        w->hide();
        QVERIFY(window->isVisible());
        w->show();
        window->hide();
    }
}

void tst_MainWindow::noTextIsCut_data()
{
    QTest::addColumn<qreal>("fontScale");   // the desktop's font against the default
    QTest::newRow("default font") << 1.0;
    QTest::newRow("1.5 x font") << 1.5;
    QTest::newRow("2 x font") << 2.0;
}

void tst_MainWindow::noTextIsCut()
{
    // Every caption, field text and status panel of the four windows shows
    // whole, whatever the font: the windows are as large as their texts need.
    QFETCH(qreal, fontScale);
    const QFont previous = QApplication::font();
    QFont font = previous;
    font.setPointSizeF(previous.pointSizeF() * fontScale);
    QApplication::setFont(font);
    const auto restore = qScopeGuard([&] { QApplication::setFont(previous); });

    TTestRig rig;
    startRig(rig);
    TFrmMainRSServ *w = FrmMainRSServ;
    // Long values of each kind: a port with its device, large numbers.
    QComboBox *ports = FormParams->ComboBox_PortRS;
    ports->setItemText(ports->currentIndex(), QStringLiteral("COM200 \u2013 ttyUSB0 (FT232R USB UART)"));
    TCPForm->LastClientId = 12345;
    DistForm->LastResponseTime = 10500;
    w->Timer1Timer();
    w->StaticTextDevice->setText(QStringLiteral("COM200: Found Device\nID=serial-device-42"));

    const QList<QWidget *> windows{w, FormParams, DistForm, FormAbout};
    for (QWidget *window : windows) {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
    QCoreApplication::processEvents();

    QStringList cut;
    const auto check = [&cut](QWidget *widget, bool whole, const QString &what) {
        if (!whole)
            cut << widget->window()->objectName() + QLatin1Char('/') + widget->objectName() + QStringLiteral(": ")
                       + what;
    };
    for (QWidget *window : windows) {
        for (QWidget *widget : window->findChildren<QWidget *>()) {
            if (!widget->isVisibleTo(window))
                continue;
            const QFontMetrics metrics(widget->font());
            if (auto *label = qobject_cast<QLabel *>(widget)) {
                if (label->text().isEmpty())
                    continue;
                const QSize text = metrics.size(0, label->text());
                const QRect room = label->contentsRect();
                check(label, label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                               : text.width() <= room.width() && text.height() <= room.height(),
                      label->text());
            } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
                check(button, button->width() >= button->sizeHint().width()
                                  && button->height() >= button->sizeHint().height(), button->text());
            } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
                QStyleOptionComboBox option;
                option.initFrom(combo);
                const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                   QStyle::SC_ComboBoxEditField, combo);
                check(combo, metrics.horizontalAdvance(combo->currentText()) <= field.width(),
                      combo->currentText());
            } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
                check(edit, metrics.horizontalAdvance(edit->text()) < edit->contentsRect().width(), edit->text());
            }
        }
    }
    // The menu bar shows all its entries, none folded away.
    for (QAction *entry : w->menuBar()->actions())
        check(w->menuBar(), w->menuBar()->rect().contains(w->menuBar()->actionGeometry(entry)), entry->text());
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
}

void tst_MainWindow::deviceTextReadsAsInTheLog_data()
{
    QTest::addColumn<QByteArray>("deviceText");
    QTest::addColumn<QString>("shown");
    QTest::newRow("UTF-8 id") << QByteArray("COM250: Found Device\r\nID=Z\xc3\xbcrich-7")
                              << QStringLiteral("COM250: Found Device\nID=Z\u00fcrich-7");
    QTest::newRow("Latin-1 id") << QByteArray("COM250: Found Device\r\nID=Z\xfcrich-7")
                                << QStringLiteral("COM250: Found Device\nID=Z\u00fcrich-7");
    QTest::newRow("NUL byte") << QByteArray("COM250: Unknown device\r\nA\0B", 27)
                              << QStringLiteral("COM250: Unknown device\nA#0B");
}

void tst_MainWindow::deviceTextReadsAsInTheLog()
{
    QFETCH(QByteArray, deviceText);
    QFETCH(QString, shown);
    TTestRig rig;
    startRig(rig);
    DistForm->DeviceState = 7;
    DistForm->DeviceText = deviceText;
    SendMessageToMain(WM_SV_DEVICE_STATE);
    QCOMPARE(FrmMainRSServ->StaticTextDevice->text(), shown);
    // The log line of the same report reads the same after its stamp.
    DistForm->BtClearClick();
    DistForm->AddLog(deviceText, false);
    QCOMPARE(DistForm->Memo1->toPlainText(), QLatin1Char(' ') + shown);
}

QTEST_MAIN(tst_MainWindow)

#include "tst_mainwindow.moc"
