#include "app/TStartup.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "app/TModules.h"
#include "platform/TApplication.h"
#include "platform/TComm.h"
#include "platform/TMessageQueue.h"
#include "platform/TSignals.h"
#include "platform/TSingleInstance.h"

#include <csignal>
#include <exception>

const char *const InstanceLockText = "Nuvreth, RS-Server/Morvane";

namespace {

// Reports on standard error each show request that the main window handles,
// so whoever started the second instance can see it arrive.
class TShowRequestReporter final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (int(event->type()) != WM_SV_SHOW || AppIsClosing())
            return false;
        watched->event(event);
        auto *window = qobject_cast<QWidget *>(watched);
        WriteStderrLine(QStringLiteral("Show request from a second instance: main window %1")
                            .arg(window && window->isVisible() && !window->isMinimized()
                                     ? QStringLiteral("shown")
                                     : QStringLiteral("not shown")));
        return true;
    }
};

// Closes the program as if the user had answered Yes to the close question.
void closeOnSignal(int)
{
    AppClosing = true;
    CommShutdown = true;
    ApplicationTerminate();
}

} // namespace

int RunMorvane(int argc, char **argv)
{
    const bool headless = SelectHeadlessPlatform();
    TApplication app(argc, argv);

    // The lock comes first: a second start creates nothing of its own.
    TSingleInstance instance(QString::fromLatin1(InstanceLockText));
    if (!instance.acquire()) {
        instance.requestShow();
        return 0;
    }

    QApplication::setApplicationName(ApplicationTitle());
    // The program ends when the main window closes (or on a signal), not when
    // its last visible window goes: the main window may sit in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    if (headless)
        WriteStderrLine(QStringLiteral("No display found: running without a screen."));

    TSignalWatcher signalWatcher(closeOnSignal);
    signalWatcher.watch({SIGINT, SIGTERM});

    {
        TModules modules;
        TShowRequestReporter reporter;
        FrmMainRSServ->installEventFilter(&reporter);
        QObject::connect(&instance, &TSingleInstance::showRequested, FrmMainRSServ, [] {
            // The window handle of the original message; any stand-in will do.
            const auto handle = reinterpret_cast<qintptr>(MainForm());
            PostMessageToMain(WM_SV_SHOW, handle, handle);
        });
        try {
            modules.InitApplication();
        } catch (const std::exception &e) {
            ShowHandlerFailure(QString::fromLocal8Bit(e.what()));
        }
        if (!AppIsClosing()) {
            FrmMainRSServ->show();
            app.exec();
        }
        FrmMainRSServ->removeEventFilter(&reporter);
    }
    // Held through the teardown, so a new start cannot meet a port or a
    // listener that is still being closed.
    instance.release();
    return 0;
}
