#pragma once

#include <QMainWindow>
#include <QString>
#include <QTimer>

class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QFrame;
class QStatusBar;
class QSystemTrayIcon;

// The main window: the program's face and the target of every event message.
// A Connect button that starts the port scan, the latest device check text, a
// status bar (port, last client id, connections, last answer time) green
// while the device answers and red otherwise, a tray icon with the same
// colour, menus that open the other windows, and the close confirmation.
class TFrmMainRSServ final : public QMainWindow
{
    Q_OBJECT
public:
    explicit TFrmMainRSServ(QWidget *parent = nullptr);   // FormCreate
    ~TFrmMainRSServ() override;

    void InitApplication();
    void UpdateStatus();
    void UpdateBrowserUrl();
    void OpenBrowser();

    // Event-message handlers, each behind the common closing guard.
    void WMSvRestart();
    void WMSvRsData(qintptr wParam);
    void WMSvRsTxEmpty(qintptr wParam);
    void WMSvTcpData(qintptr wParam);
    void WMSvTcpAccept();
    void WMSvTcpClosed(qintptr wParam);
    void WMSvDeviceState();
    void WMSvScanDone();
    void WMSvShow();

    // Commands
    void BitBtnDetectClick();
    void Start1Click();
    void CheckDevice1Click();
    void Exit1Click();
    void N1Click();
    void N4Click();
    void About1Click();
    void N5Click();
    void N6Click();
    void N7Click();
    void Timer1Timer();
    void Timer2Timer();
    // Asks "Do you want to close the program?"; canClose comes in true.
    void FormCloseQuery(bool &canClose);

    QFrame *PanelBt = nullptr;
    QPushButton *BitBtnDetect = nullptr;
    QFrame *PanelTxt = nullptr;
    QLabel *StaticTextDevice = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QLabel *StatusPanels[4] = {};
    QTimer Timer1;
    QTimer Timer2;
    QSystemTrayIcon *abfTrayIcon1 = nullptr;   // null where no system tray exists
    QMenu *PopupMenu1 = nullptr;
    int TrayImageIndex = 0;                    // 0 red plug, 1 green plug

    qint32 OpenBrowserPending = 0;
    QString BrowserUrl;

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
};
