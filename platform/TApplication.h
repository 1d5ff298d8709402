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

// The application title, "Morvane": the taskbar's text and the caption of
// the error box below.
QString ApplicationTitle();

// Call before the application object exists. On a desktop without a display
// (neither DISPLAY nor WAYLAND_DISPLAY set) and without an explicit
// QT_QPA_PLATFORM, selects Qt's "offscreen" platform so the program runs
// instead of aborting. True when it did so.
bool SelectHeadlessPlatform();

// Writes one line (UTF-8, a line feed added) to standard error, through a
// writer of its own: never waits for the reader (see TStderrLog).
void WriteStderrLine(const QString &line);

// Shows a failure that escaped a handler: an error box titled with the
// application title, the message with a full stop added when it has none.
void ShowHandlerFailure(const QString &message);
