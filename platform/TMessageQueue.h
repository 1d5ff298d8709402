#pragma once

#include <QEvent>
#include <QObject>
#include <QtGlobal>

// An event message: a number and two integer parameters, delivered to the
// application's main form on the user-interface thread. Posted messages are
// handled later, one at a time, in the order they were posted; a sent message
// is handled at once, before the sender goes on.
class TMessage final : public QEvent
{
public:
    TMessage(int msg, qintptr wParam, qintptr lParam)
        : QEvent(QEvent::Type(msg)), Msg(msg), WParam(wParam), LParam(lParam) {}

    const int Msg;
    const qintptr WParam;
    const qintptr LParam;
};

// The application's main form: the first module created. Messages raised by
// the modules go there. Null before it exists and after it is gone.
void SetMainForm(QObject *form);
QObject *MainForm();

// Appends the message to the event queue and returns at once. Nothing happens
// when there is no main form.
void PostMessageToMain(int msg, qintptr wParam = 0, qintptr lParam = 0);

// Runs the main form's handler now and returns when it has finished.
void SendMessageToMain(int msg, qintptr wParam = 0, qintptr lParam = 0);
