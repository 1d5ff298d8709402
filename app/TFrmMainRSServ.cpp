#include "app/TFrmMainRSServ.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "app/TPictures.h"
#include "gateway/TTCPForm.h"
#include "platform/TApplication.h"
#include "platform/TAutostart.h"
#include "platform/TComm.h"
#include "platform/TDialogs.h"
#include "platform/TMessageQueue.h"
#include "platform/TServerSocket.h"
#include "platform/TShell.h"
#include "platform/TWindowActivation.h"
#include "relay/DistLog.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "about/TFormAbout.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStandardPaths>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <iterator>

namespace {

// The design size of the client area (below the menu bar) at 96 dots per
// inch. The smallest outer size, 300 x 350, is this area with the frame,
// caption and menu of the design; the frame is the window manager's here, so
// the area itself is the smallest size.
constexpr int ClientWidth = 292;
constexpr int ClientHeight = 304;
constexpr int StatusPanelWidth = 50;

// The widest text each status panel usually shows: the panel is at least
// that wide in the font in use, so the bar keeps its layout as the numbers
// change. A longer text widens its panel (and the window) instead of being cut.
const char *const StatusPanelSamples[] = {"COM255", "Id:99999", "c:99/99", "t:99999", "local:65535"};

} // namespace

TFrmMainRSServ::TFrmMainRSServ(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("FrmMainRSServ"));
    setWindowTitle(QStringLiteral("Morvane"));
    // Every window of the program (dialogs, message boxes) takes this icon,
    // red or green with the device's state (red until the first refresh).
    ProgramIcons[0] = ProgramIcon(0);
    ProgramIcons[1] = ProgramIcon(1);
    QApplication::setWindowIcon(ProgramIcons[0]);
    // System menu and minimise only: no maximise; the close button belongs
    // to the system menu.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    PanelBt = new QFrame(central);
    PanelBt->setObjectName(QStringLiteral("PanelBt"));
    PanelBt->setFrameShape(QFrame::Panel);
    PanelBt->setFrameShadow(QFrame::Sunken);
    PanelBt->setFixedHeight(89);
    auto *btLayout = new QVBoxLayout(PanelBt);
    btLayout->setContentsMargins(8, 8, 8, 8);
    BitBtnDetect = new QPushButton(QStringLiteral("Connect"), PanelBt);
    BitBtnDetect->setObjectName(QStringLiteral("BitBtnDetect"));
    BitBtnDetect->setCursor(Qt::PointingHandCursor);
    BitBtnDetect->setIcon(QIcon(PlaySignImage(20)));
    BitBtnDetect->setIconSize(QSize(20, 20));
    BitBtnDetect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    btLayout->addWidget(BitBtnDetect);
    PanelTxt = new QFrame(central);
    PanelTxt->setObjectName(QStringLiteral("PanelTxt"));
    PanelTxt->setFrameShape(QFrame::Panel);
    PanelTxt->setFrameShadow(QFrame::Sunken);
    auto *txtLayout = new QVBoxLayout(PanelTxt);
    txtLayout->setContentsMargins(3, 3, 3, 3);
    StaticTextDevice = new QLabel(QStringLiteral("..."), PanelTxt);
    StaticTextDevice->setObjectName(QStringLiteral("StaticTextDevice"));
    // The text comes from the device: shown as it is, never as markup.
    StaticTextDevice->setTextFormat(Qt::PlainText);
    StaticTextDevice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    StaticTextDevice->setWordWrap(true);
    txtLayout->addWidget(StaticTextDevice);
    layout->addWidget(PanelBt);
    layout->addWidget(PanelTxt, 1);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    // The bar paints its own background, so the colour set by UpdateStatus
    // shows whatever the style draws behind it.
    StatusBar1->setAutoFillBackground(true);
    for (int i = 0; i < int(std::size(StatusPanels)); ++i) {
        QLabel *&panel = StatusPanels[i];
        panel = new QLabel(StatusBar1);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setTextFormat(Qt::PlainText);
    }
    sizeStatusPanels();
    for (QLabel *panel : StatusPanels)
        StatusBar1->addWidget(panel);
    setStatusBar(StatusBar1);

    QMenu *action = menuBar()->addMenu(QStringLiteral("Action"));
    action->setObjectName(QStringLiteral("Action1"));
    Action1 = action->menuAction();
    Start1 = action->addAction(QStringLiteral("Start"));
    CheckDevice1 = action->addAction(QStringLiteral("Check Device"));
    action->addSeparator()->setObjectName(QStringLiteral("N2"));
    AutoStart1 = action->addAction(TAutostart::menuCaption());
    AutoStart1->setCheckable(true);
    action->addSeparator()->setObjectName(QStringLiteral("N3"));
    Exit1 = action->addAction(QStringLiteral("Exit"));
    // The entry shows the state of the autostart entry as it is when the
    // menu opens: the desktop's own settings may have changed it.
    connect(action, &QMenu::aboutToShow, this, &TFrmMainRSServ::refreshAutoStartEntry);
    connect(AutoStart1, &QAction::triggered, this, &TFrmMainRSServ::AutoStart1Click);
    N1 = menuBar()->addAction(QStringLiteral("Settings"));
    N4 = menuBar()->addAction(QStringLiteral("Information"));
    About1 = menuBar()->addAction(QStringLiteral("About"));
    connect(Start1, &QAction::triggered, this, &TFrmMainRSServ::Start1Click);
    connect(CheckDevice1, &QAction::triggered, this, &TFrmMainRSServ::CheckDevice1Click);
    connect(Exit1, &QAction::triggered, this, &TFrmMainRSServ::Exit1Click);
    connect(N1, &QAction::triggered, this, &TFrmMainRSServ::N1Click);
    connect(N4, &QAction::triggered, this, &TFrmMainRSServ::N4Click);
    connect(About1, &QAction::triggered, this, &TFrmMainRSServ::About1Click);
    connect(BitBtnDetect, &QPushButton::clicked, this, &TFrmMainRSServ::BitBtnDetectClick);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    N5 = PopupMenu1->addAction(QStringLiteral("Show"));
    N6 = PopupMenu1->addAction(QStringLiteral("Hide"));
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N8"));
    N7 = PopupMenu1->addAction(QStringLiteral("Exit"));
    connect(N5, &QAction::triggered, this, &TFrmMainRSServ::N5Click);
    connect(N6, &QAction::triggered, this, &TFrmMainRSServ::N6Click);
    connect(N7, &QAction::triggered, this, &TFrmMainRSServ::N7Click);
    const std::pair<QAction *, const char *> names[] = {
        {Start1, "Start1"}, {CheckDevice1, "CheckDevice1"}, {AutoStart1, "AutoStart1"},
        {Exit1, "Exit1"}, {N1, "N1"},
        {N4, "N4"}, {About1, "About1"}, {N5, "N5"}, {N6, "N6"}, {N7, "N7"}};
    for (const auto &[entry, name] : names)
        entry->setObjectName(QLatin1String(name));

    ImageList1[0] = QIcon(PlugImage(0));
    ImageList1[1] = QIcon(PlugImage(1));
    TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    abfTrayIcon1 = new QSystemTrayIcon(this);
    abfTrayIcon1->setObjectName(QStringLiteral("abfTrayIcon1"));
    abfTrayIcon1->setIcon(ImageList1[0]);
    abfTrayIcon1->setToolTip(ApplicationTitle());
    abfTrayIcon1->setContextMenu(PopupMenu1);
    connect(abfTrayIcon1, &QSystemTrayIcon::activated, this, &TFrmMainRSServ::abfTrayIcon1Click);
    // Shown from the start. On X11 the icon also appears when a tray host
    // starts later; platforms without any tray (offscreen) are left alone.
    if (QSystemTrayIcon::isSystemTrayAvailable()
        || QGuiApplication::platformName() == QLatin1String("xcb"))
        abfTrayIcon1->show();

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(500);
    connect(&Timer1, &QTimer::timeout, this, &TFrmMainRSServ::Timer1Timer);
    Timer1.start();
    TimerTray.setObjectName(QStringLiteral("TimerTray"));
    TimerTray.setInterval(TrayWaitTickMs);
    connect(&TimerTray, &QTimer::timeout, this, &TFrmMainRSServ::TimerTrayTimer);
    Timer2.setObjectName(QStringLiteral("Timer2"));
    Timer2.setSingleShot(false);
    Timer2.setInterval(100);
    connect(&Timer2, &QTimer::timeout, this, &TFrmMainRSServ::Timer2Timer);

    // The design's client area (the central part and the status bar) is the
    // smallest; the layout makes the window larger where the fonts need it.
    central->setMinimumSize(ClientWidth, ClientHeight - StatusBar1->sizeHint().height());
    resize(minimumSizeHint());

    // FormCreate
    OpenBrowserPending = 0;
    const QString programName = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    RegInit(QStringLiteral("SOFTWARE"), QStringLiteral("Nuvreth\\") + programName);
    Autostart = std::make_unique<TAutostart>(programName);
    refreshAutoStartEntry();
}

TFrmMainRSServ::~TFrmMainRSServ() = default;

QColor TFrmMainRSServ::OnlineColour()
{
    return QColor(0, 128, 0);
}

QColor TFrmMainRSServ::OfflineColour()
{
    return QColor(255, 0, 0);
}

void TFrmMainRSServ::InitApplication()
{
    FormParams->LoadSettings();
    DistForm->InitLink();
    UpdateBrowserUrl();
}

void TFrmMainRSServ::UpdateStatus()
{
    StatusPanels[0]->setText(RSForm ? RSForm->DeviceName() : QString());
    StatusPanels[1]->setText(QStringLiteral("Id:%1").arg(TCPForm ? TCPForm->LastClientId : 0));
    StatusPanels[2]->setText(QStringLiteral("c:%1/%2")
                                 .arg(TCPForm ? TCPForm->ServerSocket->ActiveConnections() : 0)
                                 .arg(TCPForm ? TCPForm->Clients.Count() : 0));
    StatusPanels[3]->setText(QStringLiteral("t:%1").arg(DistForm ? DistForm->LastResponseTime : 0));
    // What the answer time is, and how answers end, on hovering over it.
    const std::optional<qint32> answerTime = DistForm && DistForm->ResponseTimed
        ? std::optional<qint32>(DistForm->LastResponseTime)
        : std::nullopt;
    const QString answersEnd = DistForm ? DistForm->Ledger.Trust().Describe() : QString();
    const QString timeTip = AnswerTimeText(answerTime)
        + (answersEnd.isEmpty() ? QString() : QLatin1Char('\n') + answersEnd);
    if (StatusPanels[3]->toolTip() != timeTip)
        StatusPanels[3]->setToolTip(timeTip);
    StatusPanels[4]->setText(ListenText());
    const bool online = DistForm && DistForm->DeviceOnline;
    const QColor colour = online ? OnlineColour() : OfflineColour();
    if (StatusBar1->palette().color(QPalette::Window) != colour) {
        QPalette pal = StatusBar1->palette();
        pal.setColor(QPalette::Window, colour);
        StatusBar1->setPalette(pal);
    }
    setTrayImage(online ? 1 : 0);
    const QString tip = TrayToolTipText(StatusPanels[0]->text(), online, answerTime, answersEnd);
    if (abfTrayIcon1->toolTip() != tip)
        abfTrayIcon1->setToolTip(tip);
}

QString TFrmMainRSServ::TrayToolTipText(const QString &port, bool online,
                                        std::optional<qint32> lastResponseTime, const QString &answersEnd)
{
    return ApplicationTitle() + QStringLiteral(": ") + port
           + (online ? QStringLiteral(", device found") : QStringLiteral(", no device found"))
           + QLatin1Char('\n') + AnswerTimeText(lastResponseTime)
           + (answersEnd.isEmpty() ? QString() : QLatin1Char('\n') + answersEnd);
}

QString TFrmMainRSServ::AnswerTimeText(std::optional<qint32> lastResponseTime)
{
    return lastResponseTime ? QStringLiteral("Last answer time: %1 ms").arg(*lastResponseTime)
                            : QStringLiteral("Last answer time: no browser request answered yet");
}

QString TFrmMainRSServ::ListenText()
{
    const TServerSocket *socket = TCPForm ? TCPForm->ServerSocket : nullptr;
    if (!socket || !socket->Active())
        return QStringLiteral("off");
    return (socket->LoopbackOnly() ? QStringLiteral("local:") : QStringLiteral("all:"))
           + QString::number(socket->LocalPort());
}

void TFrmMainRSServ::setTrayImage(int index)
{
    // Setting the image already shown changes nothing.
    if (index == TrayImageIndex)
        return;
    TrayImageIndex = index;
    abfTrayIcon1->setIcon(ImageList1[index]);
    // The windows' icon (task bar, window list) tells the same.
    QApplication::setWindowIcon(ProgramIcons[index]);
}

void TFrmMainRSServ::UpdateBrowserUrl()
{
    BrowserUrl = QStringLiteral("http:\\\\localhost:") + QString::number(TCPForm->TcpPort);
}

void TFrmMainRSServ::OpenBrowser()
{
    ShellOpen(BrowserUrl);
}

bool TFrmMainRSServ::event(QEvent *e)
{
    const int type = int(e->type());
    if (type < WM_SV_RESTART || type > WM_SV_SHOW)
        return QMainWindow::event(e);
    auto *message = static_cast<TMessage *>(e);
    if (AppIsClosing())
        return true;
    switch (type) {
    case WM_SV_RESTART: WMSvRestart(); break;
    case WM_SV_RS_DATA: WMSvRsData(message->WParam); break;
    case WM_SV_RS_TXEMPTY: WMSvRsTxEmpty(message->WParam); break;
    case WM_SV_TCP_DATA: WMSvTcpData(message->WParam); break;
    case WM_SV_TCP_ACCEPT: WMSvTcpAccept(); break;
    case WM_SV_TCP_CLOSED: WMSvTcpClosed(message->WParam); break;
    case WM_SV_DEVICE_STATE: WMSvDeviceState(); break;
    case WM_SV_SCAN_DONE: WMSvScanDone(); break;
    case WM_SV_SHOW: WMSvShow(); break;
    }
    return true;
}

void TFrmMainRSServ::WMSvRestart()
{
    TCPForm->ServerSocket->SetActive(false);
    RSForm->ClosePort();
    RSForm->OpenSelectedPortOrWarn();
    TCPForm->RestartListener();
    UpdateBrowserUrl();
}

void TFrmMainRSServ::WMSvRsData(qintptr)
{
    DistForm->HandleSerialData();
}

void TFrmMainRSServ::WMSvRsTxEmpty(qintptr)
{
    // Already armed: the pending tick serves this event as well (starting
    // the timer again would only push that tick back).
    if (Timer2.isActive())
        return;
    Timer2.setInterval(1);
    Timer2.start();
}

void TFrmMainRSServ::WMSvTcpData(qintptr wParam)
{
    DistForm->HandleClientRequest(qint32(wParam));
}

void TFrmMainRSServ::WMSvTcpAccept()
{
    UpdateStatus();
}

void TFrmMainRSServ::WMSvTcpClosed(qintptr wParam)
{
    DistForm->HandleClientClosed(qint32(wParam));
    UpdateStatus();
}

void TFrmMainRSServ::WMSvDeviceState()
{
    UpdateStatus();
    StaticTextDevice->setText(DecodeDeviceText(DistForm->DeviceText));
    if (OpenBrowserPending > 0) {
        OpenBrowserPending = 0;
        if (DistForm->DeviceState > 3)
            OpenBrowser();
    }
}

void TFrmMainRSServ::WMSvScanDone()
{
    if (DistForm->BestState > 3)
        OpenBrowserPending = 1;
    DistForm->StartDeviceCheck(false);
}

void TFrmMainRSServ::WMSvShow()
{
    const QByteArray token = PendingActivationToken;
    PendingActivationToken.clear();
    ActivateWindowWithToken(this, token);
}

void TFrmMainRSServ::showInFront()
{
    ActivateWindowWithToken(this, QByteArray());
}

void TFrmMainRSServ::BitBtnDetectClick()
{
    StaticTextDevice->setText(QStringLiteral("Detect.."));
    DistForm->StartPortScan();
}

void TFrmMainRSServ::Start1Click()
{
    BitBtnDetectClick();
}

void TFrmMainRSServ::CheckDevice1Click()
{
    StaticTextDevice->setText(QStringLiteral("Check.."));
    DistForm->StartDeviceCheck(true);
}

void TFrmMainRSServ::Exit1Click()
{
    close();
}

void TFrmMainRSServ::N1Click()
{
    FormParams->show();
    FormParams->raise();
    FormParams->activateWindow();
}

void TFrmMainRSServ::N4Click()
{
    DistForm->show();
    DistForm->raise();
    DistForm->activateWindow();
}

void TFrmMainRSServ::About1Click()
{
    FormAbout->show();
    FormAbout->raise();
    FormAbout->activateWindow();
}

void TFrmMainRSServ::N5Click()
{
    showInFront();
}

void TFrmMainRSServ::N6Click()
{
    // Hidden, the window is found again through the tray icon. Without a
    // tray it would be lost to the user, so it is only minimised.
    if (TrayAvailable && TrayAvailable())
        hide();
    else
        showMinimized();
}

void TFrmMainRSServ::N7Click()
{
    close();
}

void TFrmMainRSServ::abfTrayIcon1Click(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // The click came from the tray, so the hidden window can be found there.
    if (isVisible() && !isMinimized())
        hide();
    else
        showInFront();
}

void TFrmMainRSServ::StartHidden()
{
    if (TrayAvailable && TrayAvailable()) {
        hide();
        return;
    }
    // At login the panel with the tray may start after the session's other
    // programs: the window stays out of sight while a tray may still come.
    m_trayTicksLeft = TrayWaitTicks;
    TimerTray.start();
    if (TrayWaitTicks <= 0)
        TimerTrayTimer();
}

void TFrmMainRSServ::TimerTrayTimer()
{
    // Shown meanwhile (a later start asked for it), or a tray came: nothing
    // left to do.
    if (isVisible() || (TrayAvailable && TrayAvailable())) {
        TimerTray.stop();
        return;
    }
    if (--m_trayTicksLeft > 0)
        return;
    TimerTray.stop();
    // No tray: minimised, so the window can be found on the task bar. It is
    // minimised before it is first mapped, which needs the native window to
    // exist: the window manager then takes it as the initial state and never
    // shows the window. It is placed first, so that it is restored there.
    placeOnFirstShow();
    winId();
    setWindowState(windowState() | Qt::WindowMinimized);
    show();
}

void TFrmMainRSServ::refreshAutoStartEntry()
{
    AutoStart1->setChecked(Autostart->isEnabled());
}

void TFrmMainRSServ::AutoStart1Click(bool checked)
{
    // The entry names the program by its name when that is what the path
    // finds (an installed program), else by its full path.
    const QString path = QCoreApplication::applicationFilePath();
    const QString name = QFileInfo(path).fileName();
    const QString found = QStandardPaths::findExecutable(name);
    const QString program = !found.isEmpty()
                                    && QFileInfo(found).canonicalFilePath() == QFileInfo(path).canonicalFilePath()
                                ? name
                                : path;
    QString error;
    const bool done = checked ? Autostart->enable(program, {QStringLiteral("--hidden")}, &error)
                              : Autostart->disable(&error);
    refreshAutoStartEntry();
    if (!done)
        MessageDlg(error, TMsgDlgType::Error, {TMsgDlgBtn::OK});
}

void TFrmMainRSServ::Timer1Timer()
{
    UpdateStatus();
}

void TFrmMainRSServ::Timer2Timer()
{
    Timer2.stop();
    DistForm->ContinueSend();
}

void TFrmMainRSServ::FormCloseQuery(bool &canClose)
{
    const TModalResult answer = MessageDlg(QStringLiteral("Do you want to close the program?"),
                                           TMsgDlgType::Confirmation,
                                           {TMsgDlgBtn::Yes, TMsgDlgBtn::No});
    if (answer == TModalResult::Yes) {
        AppClosing = true;
        CommShutdown = true;
        canClose = true;
    } else {
        canClose = false;
    }
}

void TFrmMainRSServ::closeEvent(QCloseEvent *e)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        e->ignore();
        return;
    }
    e->accept();
    ApplicationTerminate();
}

void TFrmMainRSServ::sizeStatusPanels()
{
    for (int i = 0; i < int(std::size(StatusPanels)); ++i) {
        const QFontMetrics metrics(StatusPanels[i]->font());
        const int text = metrics.horizontalAdvance(QLatin1String(StatusPanelSamples[i]));
        const int margins = StatusPanels[i]->contentsMargins().left() + StatusPanels[i]->contentsMargins().right()
                            + 2 * StatusPanels[i]->margin() + 2 * metrics.averageCharWidth();
        StatusPanels[i]->setMinimumWidth(qMax(StatusPanelWidth, text + margins));
    }
}

void TFrmMainRSServ::changeEvent(QEvent *e)
{
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange)
        sizeStatusPanels();
    QMainWindow::changeEvent(e);
}

void TFrmMainRSServ::showEvent(QShowEvent *e)
{
    if (!e->spontaneous())
        placeOnFirstShow();
    QMainWindow::showEvent(e);
}

void TFrmMainRSServ::placeOnFirstShow()
{
    // Centred on the desktop, at its smallest, the first time it is shown;
    // from then on the window stays where the user put it.
    if (m_placed)
        return;
    m_placed = true;
    resize(minimumSizeHint().expandedTo(minimumSize()));
    if (QScreen *desk = screen()) {
        const QRect area = desk->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }
}
