#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QFrame;
class QStatusBar;
class TAutostart;

// The main window: the program's face and the target of every event message.
// A Connect button that starts the port scan, the latest device check text, a
// status bar (port, last client id, connections, last answer time, where the
// gateway listens) green while the device answers and red otherwise, a tray
// icon with the same colour, menus that open the other windows, and the
// close confirmation.
class TFrmMainRSServ final : public QMainWindow
{
    Q_OBJECT
public:
    explicit TFrmMainRSServ(QWidget *parent = nullptr);   // FormCreate
    ~TFrmMainRSServ() override;

    void InitApplication();
    void UpdateStatus();
    // "local:<port>" when the gateway listens on this computer only,
    // "all:<port>" on every interface, "off" when it does not listen.
    static QString ListenText();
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
    // Action, "Start with the desktop session": writes or removes the
    // autostart entry that starts the program with --hidden.
    void AutoStart1Click(bool checked);
    // The tray icon: a left click shows the main window, or hides it when it
    // is shown.
    void abfTrayIcon1Click(QSystemTrayIcon::ActivationReason reason);
    // Start-up with --hidden: the window goes to the tray. Without a tray it
    // waits TrayWaitTicks ticks of TimerTray for one to appear (a panel that
    // starts after the program at login), then starts minimised, never
    // shown in between.
    void StartHidden();
    void TimerTrayTimer();
    static constexpr int TrayWaitTickMs = 200;
    int TrayWaitTicks = 5000 / TrayWaitTickMs;
    void Timer1Timer();
    void Timer2Timer();
    // Asks "Do you want to close the program?"; canClose comes in true.
    void FormCloseQuery(bool &canClose);

    // The tray icon's tooltip: the program, the port and whether a device
    // answers, then the last answer time and how answers end (a line of its
    // own unless empty), e.g. "Morvane: COM3, device found\nLast answer
    // time: 105 ms\nAnswers end by their framing (automatic)".
    static QString TrayToolTipText(const QString &port, bool online,
                                   std::optional<qint32> lastResponseTime,
                                   const QString &answersEnd = QString());
    // The line of the answer time, which is measured on the answers to
    // browsers only: "Last answer time: 105 ms", or before the first one
    // (the device may have answered the device check already) "Last answer
    // time: no browser request answered yet". The status bar's t: tells it
    // on hovering, with how answers end.
    static QString AnswerTimeText(std::optional<qint32> lastResponseTime);

    // The status bar's background while the device answers, and otherwise.
    static QColor OnlineColour();    // clGreen: 0, 128, 0
    static QColor OfflineColour();   // clRed: 255, 0, 0

    QFrame *PanelBt = nullptr;
    QPushButton *BitBtnDetect = nullptr;
    QFrame *PanelTxt = nullptr;
    QLabel *StaticTextDevice = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QLabel *StatusPanels[5] = {};
    QTimer Timer1;
    QTimer Timer2;
    QTimer TimerTray;                  // StartHidden's look for a tray

    QAction *Action1 = nullptr;        // main menu "Action"
    QAction *Start1 = nullptr;
    QAction *CheckDevice1 = nullptr;
    QAction *AutoStart1 = nullptr;     // "Start with the desktop session"
    QAction *Exit1 = nullptr;
    QAction *N1 = nullptr;             // "Settings"
    QAction *N4 = nullptr;             // "Information"
    QAction *About1 = nullptr;
    QMenu *PopupMenu1 = nullptr;       // the tray icon's menu
    QAction *N5 = nullptr;             // "Show"
    QAction *N6 = nullptr;             // "Hide"
    QAction *N7 = nullptr;             // "Exit"

    // The tray icon always exists; it appears once the desktop has a tray
    // (at once, or when a tray host starts later).
    QSystemTrayIcon *abfTrayIcon1 = nullptr;
    QIcon ImageList1[2];               // 0 red plug, 1 green plug
    QIcon ProgramIcons[2];             // the windows' icon: 0 red, 1 green
    int TrayImageIndex = 0;            // the image the tray icon shows

    // Whether the desktop has a tray to find the window in again. Hide uses
    // it; tests replace it.
    std::function<bool()> TrayAvailable;

    qint32 OpenBrowserPending = 0;
    QString BrowserUrl;

    // The activation token of the later start whose show request is queued
    // (WM_SV_SHOW), empty when it had none; used and cleared by its handler.
    QByteArray PendingActivationToken;
    // The autostart entry; tests point it elsewhere through XDG_CONFIG_HOME.
    std::unique_ptr<TAutostart> Autostart;

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void sizeStatusPanels();
    void placeOnFirstShow();
    void setTrayImage(int index);
    void showInFront();
    void refreshAutoStartEntry();

    bool m_placed = false;   // centred on the screen at the first show
    int m_trayTicksLeft = 0;
};
