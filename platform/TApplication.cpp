#include "platform/TApplication.h"

#include "platform/TDialogs.h"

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
    g_terminated = true;
    if (QCoreApplication::instance())
        QCoreApplication::quit();
}

void ResetApplicationTerminated()
{
    g_terminated = false;
}

void ShowHandlerFailure(const QString &message)
{
    QString text = message.trimmed();
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    qCWarning(lcApp, "%s", qPrintable(text));
    MessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK});
}
