/*
 * Runs the program's main window on a test rig and feeds it event messages, to check when they
 * arrive, in what order, and that they lose their effect once closing is confirmed. Two further
 * tests do without the window: one lets an exception escape an event handler, one raises real
 * signals. What the tests share is the application object made in main(), whose event loop
 * delivers posted events while a QTRY macro waits.
 */
#include "TTestRig.h"

#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "platform/TMessageQueue.h"
#include "platform/TSignals.h"
#include "relay/TDistForm.h"
#include "settings/ERegistryError.h"
#include "settings/UtilsRegistry.h"

#include <QLabel>

#include <csignal>

// The event messages as the main window receives them, the closing guard,
// the error box for a failure that escapes a handler, and the signal watcher.
class tst_Events : public QObject
{
    Q_OBJECT
private slots:
    void postedEventsWaitForTheLoopAndKeepTheirOrder();
    void showRestoresTheMainWindow_data();
    void showRestoresTheMainWindow();
    void eventsAreDiscardedOnceClosing();
    void failureEscapingAHandlerShowsTheBoxAndTheLoopGoesOn_data();
    void failureEscapingAHandlerShowsTheBoxAndTheLoopGoesOn();
    void signalReachesTheLoopAsACall();
};

namespace {

// Records the event messages that reach an object, in order.
class TMessageRecorder final : public QObject
{
public:
    // Sees an event before the watched object does; returning false passes it on, so recording
    // does not change what the window does. The cast is valid within this range of types, where
    // the events are TMessage objects.
    bool eventFilter(QObject *, QEvent *e) override
    {
        const int type = int(e->type());
        if (type >= WM_SV_RESTART && type <= WM_SV_SHOW)
            seen.append({type, static_cast<TMessage *>(e)->WParam});
        return false;
    }
    QList<QPair<int, qintptr>> seen;
};

// A handler that fails on the events it is told to fail on.
class TFailingHandler final : public QObject
{
public:
    static constexpr int Fail = QEvent::User + 100;
    static constexpr int Work = QEvent::User + 101;
    // A Fail event leaves through the exception, so handled counts completed Work events and
    // nothing else.
    bool event(QEvent *e) override
    {
        if (int(e->type()) == Fail)
            throw ERegistryError(message);
        if (int(e->type()) == Work) {
            ++handled;
            return true;
        }
        return QObject::event(e);
    }
    std::string message;
    int handled = 0;
};

} // namespace

void tst_Events::postedEventsWaitForTheLoopAndKeepTheirOrder()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    // Clears what start-up has queued, so the recorder sees this test's messages alone.
    QCoreApplication::processEvents();
    TMessageRecorder recorder;
    FrmMainRSServ->installEventFilter(&recorder);
    PostMessageToMain(WM_SV_TCP_ACCEPT);
    PostMessageToMain(WM_SV_TCP_CLOSED, 7);
    // Sits between two messages of one type, so grouping or merging by type would show in the
    // recorded order.
    PostMessageToMain(WM_SV_SHOW, 1, 1);
    PostMessageToMain(WM_SV_TCP_CLOSED, 8);
    QVERIFY(recorder.seen.isEmpty());   // nothing runs inside the poster
    QTRY_COMPARE(recorder.seen.size(), 4);
    const QList<QPair<int, qintptr>> expected{
        {WM_SV_TCP_ACCEPT, 0}, {WM_SV_TCP_CLOSED, 7}, {WM_SV_SHOW, 1}, {WM_SV_TCP_CLOSED, 8}};
    QCOMPARE(recorder.seen, expected);
    // A sent message runs at once.
    SendMessageToMain(WM_SV_DEVICE_STATE);
    // Counted without another turn of the loop, which a posted message would need.
    QCOMPARE(recorder.seen.size(), 5);
    FrmMainRSServ->removeEventFilter(&recorder);
}

void tst_Events::showRestoresTheMainWindow_data()
{
    QTest::addColumn<bool>("minimise");
    QTest::newRow("hidden") << false;
    QTest::newRow("minimised") << true;
}

void tst_Events::showRestoresTheMainWindow()
{
    QFETCH(bool, minimise);
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    FrmMainRSServ->show();
    if (minimise)
        FrmMainRSServ->showMinimized();
    else
        FrmMainRSServ->hide();
    // Confirms the starting state, as the last check would pass at once on a window that was still
    // in view.
    QVERIFY(!FrmMainRSServ->isVisible() || FrmMainRSServ->isMinimized());
    const auto handle = reinterpret_cast<qintptr>(MainForm());
    PostMessageToMain(WM_SV_SHOW, handle, handle);
    QTRY_VERIFY(FrmMainRSServ->isVisible() && !FrmMainRSServ->isMinimized());
}

void tst_Events::eventsAreDiscardedOnceClosing()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    // Hidden first, so that a show message still obeyed would become visible as a failure.
    FrmMainRSServ->hide();
    TMessageRecorder recorder;
    FrmMainRSServ->installEventFilter(&recorder);
    PostMessageToMain(WM_SV_SHOW, 1, 1);   // queued before the user confirms
    // The user confirms closing.
    rig.answers.push_back(TModalResult::Yes);
    bool canClose = false;
    FrmMainRSServ->FormCloseQuery(canClose);
    QVERIFY(canClose);
    QVERIFY(AppClosing);
    QVERIFY(CommShutdown);
    PostMessageToMain(WM_SV_SHOW, 1, 1);   // arrives afterwards
    // The recorder runs ahead of the window's own handler, so it counts messages that the window
    // then ignores.
    QTRY_COMPARE(recorder.seen.size(), 2);   // both delivered ...
    QCoreApplication::processEvents();
    QVERIFY(!FrmMainRSServ->isVisible());  // ... and both ignored

    // A sent device report is ignored too: the text stays.
    const QString before = FrmMainRSServ->StaticTextDevice->text();
    // New text gives the check its meaning: with the old one, an obeyed report could look like an
    // ignored one.
    DistForm->DeviceText = "COM9: Found Device\r\n";
    SendMessageToMain(WM_SV_DEVICE_STATE);
    QCOMPARE(FrmMainRSServ->StaticTextDevice->text(), before);
    FrmMainRSServ->removeEventFilter(&recorder);
}

void tst_Events::failureEscapingAHandlerShowsTheBoxAndTheLoopGoesOn_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("full stop added") << QByteArray("Cannot store the value \"Port\" in the key \"TCP\\\"")
                                     << QStringLiteral("Cannot store the value \"Port\" in the key \"TCP\\\".");
    QTest::newRow("full stop kept") << QByteArray("Disk full.") << QStringLiteral("Disk full.");
}

void tst_Events::failureEscapingAHandlerShowsTheBoxAndTheLoopGoesOn()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, shown);
    // With a plain QApplication nothing would catch the exception on its way to the loop, so the
    // test relies on the object made in main().
    QVERIFY(dynamic_cast<TApplication *>(QCoreApplication::instance()));
    std::vector<TMsgDlgRequest> boxes;
    TMsgDlgHandler previous = SetMessageDlgHandler([&](const TMsgDlgRequest &r) {
        boxes.push_back(r);
        return TModalResult::OK;
    });
    TFailingHandler handler;
    handler.message = message.toStdString();
    // The Work event behind the failing one matters: handled reaches 2 just when the loop has
    // survived the exception.
    QCoreApplication::postEvent(&handler, new QEvent(QEvent::Type(TFailingHandler::Work)));
    QCoreApplication::postEvent(&handler, new QEvent(QEvent::Type(TFailingHandler::Fail)));
    QCoreApplication::postEvent(&handler, new QEvent(QEvent::Type(TFailingHandler::Work)));
    QTRY_COMPARE(handler.handled, 2);
    // Put back before the checks below, since a failed one returns at once and the handler refers
    // to the local vector.
    SetMessageDlgHandler(std::move(previous));
    QCOMPARE(boxes.size(), size_t(1));
    QCOMPARE(boxes[0].caption, QStringLiteral("Morvane"));
    QCOMPARE(boxes[0].text, shown);
    QCOMPARE(boxes[0].type, TMsgDlgType::Error);
    QCOMPARE(boxes[0].buttons, std::vector<TMsgDlgBtn>{TMsgDlgBtn::OK});
}

void tst_Events::signalReachesTheLoopAsACall()
{
    QList<int> received;
    {
        TSignalWatcher watcher([&](int n) { received.append(n); });
        // Has to succeed before a signal is raised, because the default action for both would end
        // the process.
        QVERIFY(watcher.watch({SIGUSR1, SIGUSR2}));
        ::raise(SIGUSR2);
        ::raise(SIGUSR1);
        QVERIFY(received.isEmpty());   // not inside the signal handler
        // The order raised is the reverse of the order watched, so a list sorted by the watcher
        // would not match.
        QTRY_COMPARE(received, (QList<int>{SIGUSR2, SIGUSR1}));
    }
    // The previous disposition is back once the watcher is gone.
    struct sigaction now {};
    QCOMPARE(::sigaction(SIGUSR1, nullptr, &now), 0);
    QVERIFY(now.sa_handler == SIG_DFL);
}

int main(int argc, char **argv)
{
    // The program's own application object, whose notify() turns a failure
    // that escapes a handler into the error box.
    TApplication app(argc, argv);
    tst_Events test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_events.moc"
