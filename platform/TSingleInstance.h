#pragma once

#include <QObject>
#include <QString>

#ifndef Q_OS_WIN
#include <QLocalServer>
#include <QLockFile>
#endif

// One instance per user. The lock is a lock file in the user's runtime
// folder (${XDG_RUNTIME_DIR}, else the per-user configuration folder) named
// after the program's lock text; the instance that holds it also listens on
// a local socket through which a later start asks it to show itself. A lock
// left behind by a killed instance is taken over.
//
// On Windows the lock is the named mutex of the lock text, in the session's
// namespace (one per logon), and the holder keeps a hidden top-level window
// of the class TFrmMainRSServ: a later start finds it by its class, brings
// it to the foreground and posts it the show request WM_SV_SHOW (1533),
// both parameters the window's handle. A mutex left by a killed instance is
// abandoned, and taken over. WM_CLOSE sent to that window (as the installer
// sends it before it replaces the program's files) asks the holder to end.
class TSingleInstance final : public QObject
{
    Q_OBJECT
public:
    explicit TSingleInstance(const QString &lockText, QObject *parent = nullptr);
    ~TSingleInstance() override;

    // Tries the lock without waiting. True: this process is the first
    // instance and now holds the lock until release() or destruction. False
    // only when another live instance holds it; any other trouble with the
    // lock file lets this process run as the first instance.
    bool acquire();
    void release();
    bool isHolder() const { return m_holder; }

    // Holder: whether it has a display to show its window on (true unless
    // told otherwise). Without one it answers a show request with "no
    // display" and emits showRequestedWithoutDisplay instead.
    void setCanShow(bool canShow) { m_canShow = canShow; }

    enum class ShowAnswer {
        Shown,       // the holder took the request and shows its window
        NoDisplay,   // the holder runs without a display: nothing to show
        None,        // no holder listens (still starting or already ending),
                     // or it did not answer within the time-out
    };
    // Second instance: asks the holder to show itself, passing the desktop's
    // activation token of this start when there is one (see
    // TWindowActivation.h; an invalid token is not sent).
    ShowAnswer requestShow(const QByteArray &activationToken = QByteArray(), int timeoutMs = 3000) const;

    QString lockFilePath() const;
    QString serverName() const;
    static QString runtimeFolder();

signals:
    // The holder received a show request from a later start, with its
    // activation token (empty when it had none).
    void showRequested(const QByteArray &activationToken);
    // The same, received while the holder has no display (see setCanShow).
    void showRequestedWithoutDisplay();
    // Another program asks the holder to end, without a question to the
    // user (Windows: WM_CLOSE to the instance's window).
    void closeRequested();

private:
    QString m_lockText;
#ifdef Q_OS_WIN
    friend struct TInstanceWindow;   // TSingleInstance_win.cpp
    void *m_mutex = nullptr;         // HANDLE
    void *m_window = nullptr;        // HWND
#else
    void onNewConnection();

    QLockFile m_lock;
    QLocalServer m_server;
#endif
    bool m_holder = false;
    bool m_canShow = true;
};
