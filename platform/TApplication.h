#pragma once

#include <QApplication>
#include <QString>

// The application object. Catches whatever escapes an event handler and shows
// it in the program's error box, so the event loop goes on.
class TApplication final : public QApplication
{
public:
    TApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// The application has been asked to terminate (the main window closed).
bool ApplicationTerminated();
// Marks the application as terminating and ends its event loop.
void ApplicationTerminate();
// For tests that run several start-ups in one process.
void ResetApplicationTerminated();

// Shows a failure that escaped a handler: an error box titled with the
// application title, the message with a full stop added when it has none.
void ShowHandlerFailure(const QString &message);
