#include "app/TFrmMainRSServ.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TApplication.h"
#include "platform/TComm.h"
#include "platform/TDialogs.h"
#include "platform/TMessageQueue.h"
#include "platform/TServerSocket.h"
#include "platform/TShell.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "about/TFormAbout.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

TFrmMainRSServ::TFrmMainRSServ(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("FrmMainRSServ"));
    setWindowTitle(QStringLiteral("Morvane"));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(3, 3, 3, 3);
    PanelBt = new QFrame(central);
    PanelBt->setObjectName(QStringLiteral("PanelBt"));
    PanelBt->setFrameShape(QFrame::Panel);
    PanelBt->setFixedHeight(89);
    auto *btLayout = new QVBoxLayout(PanelBt);
    btLayout->setContentsMargins(8, 8, 8, 8);
    BitBtnDetect = new QPushButton(QStringLiteral("Connect"), PanelBt);
    BitBtnDetect->setObjectName(QStringLiteral("BitBtnDetect"));
    BitBtnDetect->setCursor(Qt::PointingHandCursor);
    btLayout->addWidget(BitBtnDetect);
    PanelTxt = new QFrame(central);
    PanelTxt->setObjectName(QStringLiteral("PanelTxt"));
    PanelTxt->setFrameShape(QFrame::Panel);
    auto *txtLayout = new QVBoxLayout(PanelTxt);
    txtLayout->setContentsMargins(3, 3, 3, 3);
    StaticTextDevice = new QLabel(QStringLiteral("..."), PanelTxt);
    StaticTextDevice->setObjectName(QStringLiteral("StaticTextDevice"));
    StaticTextDevice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    StaticTextDevice->setWordWrap(true);
    txtLayout->addWidget(StaticTextDevice);
    layout->addWidget(PanelBt);
    layout->addWidget(PanelTxt, 1);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setAutoFillBackground(true);
    for (QLabel *&panel : StatusPanels) {
        panel = new QLabel(StatusBar1);
        panel->setMinimumWidth(50);
        StatusBar1->addWidget(panel);
    }
    setStatusBar(StatusBar1);

    QMenu *action = menuBar()->addMenu(QStringLiteral("Action"));
    connect(action->addAction(QStringLiteral("Start")), &QAction::triggered, this, &TFrmMainRSServ::Start1Click);
    connect(action->addAction(QStringLiteral("Check Device")), &QAction::triggered, this, &TFrmMainRSServ::CheckDevice1Click);
    action->addSeparator();
    connect(action->addAction(QStringLiteral("Exit")), &QAction::triggered, this, &TFrmMainRSServ::Exit1Click);
    connect(menuBar()->addAction(QStringLiteral("Settings")), &QAction::triggered, this, &TFrmMainRSServ::N1Click);
    connect(menuBar()->addAction(QStringLiteral("Information")), &QAction::triggered, this, &TFrmMainRSServ::N4Click);
    connect(menuBar()->addAction(QStringLiteral("About")), &QAction::triggered, this, &TFrmMainRSServ::About1Click);
    connect(BitBtnDetect, &QPushButton::clicked, this, &TFrmMainRSServ::BitBtnDetectClick);

    PopupMenu1 = new QMenu(this);
    connect(PopupMenu1->addAction(QStringLiteral("Show")), &QAction::triggered, this, &TFrmMainRSServ::N5Click);
    connect(PopupMenu1->addAction(QStringLiteral("Hide")), &QAction::triggered, this, &TFrmMainRSServ::N6Click);
    PopupMenu1->addSeparator();
    connect(PopupMenu1->addAction(QStringLiteral("Exit")), &QAction::triggered, this, &TFrmMainRSServ::N7Click);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        abfTrayIcon1 = new QSystemTrayIcon(this);
        abfTrayIcon1->setToolTip(QStringLiteral("Morvane"));
        abfTrayIcon1->setContextMenu(PopupMenu1);
        abfTrayIcon1->show();
    }

    Timer1.setInterval(500);
    connect(&Timer1, &QTimer::timeout, this, &TFrmMainRSServ::Timer1Timer);
    Timer1.start();
    Timer2.setSingleShot(false);
    Timer2.setInterval(100);
    connect(&Timer2, &QTimer::timeout, this, &TFrmMainRSServ::Timer2Timer);

    resize(292, 304);
    setMinimumSize(300, 350);

    // FormCreate
    OpenBrowserPending = 0;
    RegInit(QStringLiteral("SOFTWARE"),
            QStringLiteral("Nuvreth\\")
                + QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
}

TFrmMainRSServ::~TFrmMainRSServ() = default;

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
    const bool online = DistForm && DistForm->DeviceOnline;
    QPalette pal = StatusBar1->palette();
    pal.setColor(QPalette::Window, online ? QColor(0, 128, 0) : QColor(255, 0, 0));
    StatusBar1->setPalette(pal);
    TrayImageIndex = online ? 1 : 0;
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
    StaticTextDevice->setText(QString::fromLatin1(DistForm->DeviceText));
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
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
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
    show();
}

void TFrmMainRSServ::N6Click()
{
    hide();
}

void TFrmMainRSServ::N7Click()
{
    close();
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
