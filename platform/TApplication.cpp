/*
 * Keeps the event loop going when a handler throws, and holds the process-wide terminating flag
 * beside a few start-up and message helpers. What notify catches goes to ShowHandlerFailure, which
 * logs the text before it shows the box. The flag is separate from Qt's own exit state and stays
 * set until it is reset.
 */
#include "platform/TApplication.h"

#include "platform/TDialogs.h"
#include "platform/TStderrLog.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcApp, "morvane.platform")

namespace {
bool g_terminated = false;
}

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowHandlerFailure(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowHandlerFailure(QStringLiteral("Unknown error"));
    }
    return false;
}

bool ApplicationTerminated()
{
    return g_terminated;
}

void ApplicationTerminate()
{
    // Set even when no application object exists, where there is no loop to end.
    g_terminated = true;
    // exit() rather than quit(): quit() would send every window a close
    // request first, and the main window answers that with its question.
    if (QCoreApplication::instance())
        QCoreApplication::exit(0);
}

void ResetApplicationTerminated()
{
    g_terminated = false;
}

void ShowHandlerFailure(const QString &message)
{
    QString text = message.trimmed();
    // "Disk full" becomes "Disk full."; an empty message becomes a lone full stop.
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    qCWarning(lcApp, "%s", qPrintable(text));
    MessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK}, ApplicationTitle());
}

QString ApplicationTitle()
{
    return QStringLiteral("Morvane");
}

bool SelectHeadlessPlatform()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // An empty display variable counts as unset, while QT_QPA_PLATFORM counts as a choice even
    // when empty.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }
#endif
    return false;
}

void WriteStderrLine(const QString &line)
{
    TStderrLog::standardError().writeLine(line.toUtf8());
}
