#include "app/TStartup.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "app/TCommandLine.h"
#include "app/TFrmMainRSServ.h"
#include "app/TModules.h"
#include "platform/TApplication.h"
#include "platform/TComm.h"
#include "platform/TConsole.h"
#include "platform/TMessageQueue.h"
#include "platform/TResourceLimits.h"
#include "platform/TSignals.h"
#include "platform/TSingleInstance.h"
#include "platform/TStderrLog.h"
#include "platform/TWindowActivation.h"

#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <exception>

const char *const InstanceLockText = "Nuvreth, RS-Server/Morvane";
const QString NoDisplayToShowText = QStringLiteral(
    "Morvane already runs here without a display (as the systemd user service, for example), "
    "so it has no window to show; to run it on this desktop, stop it first: "
    "systemctl --user stop morvane");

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
        const bool withToken = !FrmMainRSServ->PendingActivationToken.isEmpty();
        watched->event(event);
        auto *window = qobject_cast<QWidget *>(watched);
        WriteStderrLine(QStringLiteral("Show request from a second instance: main window %1%2")
                            .arg(window && window->isVisible() && !window->isMinimized()
                                     ? QStringLiteral("shown")
                                     : QStringLiteral("not shown"),
                                 withToken ? QStringLiteral(", raised with its activation token")
                                           : QString()));
        return true;
    }
};

void writeOut(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Answers --help, --version and usage errors. Returns the exit code, or -1
// when the program is to run.
int answerCommandLine(const TCommandLine &commandLine, const QString &programName)
{
    switch (commandLine.action()) {
    case TCommandLine::Action::Run:
        return -1;
    case TCommandLine::Action::Help:
        writeOut(stdout, TCommandLine::helpText(programName));
        return 0;
    case TCommandLine::Action::Version:
        writeOut(stdout, TCommandLine::versionText() + QLatin1Char('\n'));
        return 0;
    case TCommandLine::Action::UsageError:
        writeOut(stderr, programName + QStringLiteral(": ") + commandLine.error() + QStringLiteral("\n\n")
                             + TCommandLine::helpText(programName));
        return TCommandLine::UsageExitCode;
    }
    return -1;
}

// Closes the program as if the user had answered Yes to the close question.
void closeWithoutAsking()
{
    AppClosing = true;
    CommShutdown = true;
    ApplicationTerminate();
}

void closeOnSignal(int)
{
    closeWithoutAsking();
}

} // namespace

int RunMorvane(int argc, char **argv)
{
    AttachStartingConsole();
    const QString programName = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName()
                                         : QStringLiteral("morvane");
    // --help, --version and usage errors are answered before anything else:
    // no display, no lock, no port.
    const TCommandLine commandLine = TCommandLine::parse(ArgumentsOf(argc, argv));
    const int exitCode = answerCommandLine(commandLine, programName);
    if (exitCode >= 0)
        return exitCode;
    // Taken before the application object, which removes the X11 one from
    // the environment.
    const QByteArray activationToken = ActivationTokenOfThisStart();

    IgnoreBrokenPipe();   // a log reader that goes away must not end the program
    // Qt's own warnings take the way of our lines: a reader of standard error
    // that does not read must never hold up the interface thread.
    TStderrLog::InstallQtMessageHandler();
    RaiseDescriptorLimit();   // room for many clients at once
    const bool headless = SelectHeadlessPlatform();
    TApplication app(argc, argv);

    // The lock comes first: a second start creates nothing of its own. A
    // second start with --hidden (the session starting it while it already
    // runs) leaves the running window as it is.
    TSingleInstance instance(QString::fromLatin1(InstanceLockText));
    // Started without a display (as a service), the window cannot be shown.
    instance.setCanShow(!headless);
    if (!instance.acquire()) {
        if (!commandLine.hidden()
            && instance.requestShow(activationToken) == TSingleInstance::ShowAnswer::NoDisplay)
            writeOut(stderr, NoDisplayToShowText + QLatin1Char('\n'));
        return 0;
    }

    QApplication::setApplicationName(ApplicationTitle());
    // Ties the windows to the desktop entry (the Wayland app id), so the
    // task bar shows the program's name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("morvane"));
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
        QObject::connect(&instance, &TSingleInstance::showRequestedWithoutDisplay, FrmMainRSServ, [] {
            WriteStderrLine(QStringLiteral("Show request from a second instance: no display to show "
                                           "the main window on"));
        });
        // The installer (or uninstaller) closes the program before it
        // replaces or removes its files; it has asked the user already.
        QObject::connect(&instance, &TSingleInstance::closeRequested, FrmMainRSServ, [] {
            WriteStderrLine(QStringLiteral("Close request from another program: closing"));
            closeWithoutAsking();
        });
        QObject::connect(&instance, &TSingleInstance::showRequested, FrmMainRSServ,
                         [](const QByteArray &token) {
                             FrmMainRSServ->PendingActivationToken = token;
                             // The window handle of the original message; any
                             // stand-in will do.
                             const auto handle = reinterpret_cast<qintptr>(MainForm());
                             PostMessageToMain(WM_SV_SHOW, handle, handle);
                         });
        try {
            modules.InitApplication();
        } catch (const std::exception &e) {
            ShowHandlerFailure(QString::fromLocal8Bit(e.what()));
        }
        if (!AppIsClosing()) {
            if (commandLine.hidden())
                FrmMainRSServ->StartHidden();
            else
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
