/*
 * Holds a weak pointer to one receiver and delivers numbered messages to it through Qt, queued or
 * at once; without a receiver they are dropped.
 */
#include "platform/TMessageQueue.h"

#include <QCoreApplication>
#include <QPointer>

namespace {
QPointer<QObject> &mainFormRef()
{
    static QPointer<QObject> form;
    return form;
}
} // namespace

void SetMainForm(QObject *form)
{
    mainFormRef() = form;
}

QObject *MainForm()
{
    return mainFormRef().data();
}

void PostMessageToMain(int msg, qintptr wParam, qintptr lParam)
{
    if (QObject *form = MainForm())
        QCoreApplication::postEvent(form, new TMessage(msg, wParam, lParam));
}

void SendMessageToMain(int msg, qintptr wParam, qintptr lParam)
{
    if (QObject *form = MainForm()) {
        // sendEvent takes no ownership, so the stack will do.
        TMessage message(msg, wParam, lParam);
        QCoreApplication::sendEvent(form, &message);
    }
}
