/*
 * Drives two runs of the built program that share one home folder and one private X display. The
 * first run stays up while the second is started with a startup id and must exit with 0. Client
 * messages reaching the root window are then gathered until both a focus request and a complete
 * feedback text have arrived. Their contents, a property of the raised window and the first run's
 * log are checked last, before that run is ended.
 */
#include "TMorvaneProcess.h"
#include "TXServer.h"

#include <csignal>
#include <cstdlib>

// A second start on X11 with a startup id: the running program, on a real X
// server (Xvfb), asks for the focus with the launch's time stamp and ends the
// launch's feedback. The test watches the root window as a window manager
// would.
class tst_X11Activation : public QObject
{
    Q_OBJECT
private slots:
    void secondStartRaisesWithTheLaunchTime();
};

void tst_X11Activation::secondStartRaisesWithTheLaunchTime()
{
    TXServer x;
    if (!x.start())
        QSKIP(qPrintable(x.why() + QStringLiteral(" (scripts/test.sh installs Xvfb)")));
    const QByteArray display = x.display();
    xcb_connection_t *c = x.connection();
    const xcb_window_t root = x.root();
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Selected before either program starts, since X delivers no events from before the selection.
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    const xcb_atom_t activeWindow = x.atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t infoBegin = x.atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t info = x.atom("_NET_STARTUP_INFO");
    const xcb_atom_t startupIdAtom = x.atom("_NET_STARTUP_ID");

    TMorvaneHome home;
    const QStringList onX11{QStringLiteral("DISPLAY=") + QString::fromLatin1(display),
                            QStringLiteral("QT_QPA_PLATFORM=xcb")};
    const auto first = home.start(false, {}, onX11);
    TStderr firstErr(*first);
    QVERIFY(first->waitForStarted(10000));
    // Ends early if the process dies, so a failed start reports its error output instead of using
    // up the 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.socketFile()) || first->state() != QProcess::Running,
                             30000);
    QVERIFY2(QFile::exists(home.socketFile()), firstErr.text().constData());

    // The digits after _TIME are the launch's time stamp, so the focus request must carry 4242.
    const QByteArray startupId = "launcher-7-host-morvane-0_TIME4242";
    const auto second = home.start(false, {}, onX11 + QStringList{QStringLiteral("DESKTOP_STARTUP_ID=")
                                                               + QString::fromLatin1(startupId)});
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 0);

    // What a window manager would receive.
    xcb_window_t raised = XCB_WINDOW_NONE;
    quint32 stamp = 0;
    QByteArray feedback;
    bool feedbackBegun = false;
    const auto collect = [&] {
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client, as these are; the mask drops it
            // before comparing.
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto *m = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (m->type == activeWindow && m->format == 32 && m->data.data32[0] == 1) {
                    raised = m->window;
                    stamp = m->data.data32[1];
                } else if (m->type == infoBegin && m->format == 8) {
                    feedbackBegun = true;
                    // A message carries 20 bytes. The expected text is 45 bytes plus its ending
                    // null, so it spans three messages: one begin and two more.
                    feedback = QByteArray(reinterpret_cast<const char *>(m->data.data8), 20);
                } else if (m->type == info && m->format == 8 && feedbackBegun) {
                    feedback += QByteArray(reinterpret_cast<const char *>(m->data.data8), 20);
                }
            }
            std::free(event);
        }
        // Results live outside the lambda, so the two parts may arrive in different polls and in
        // either order.
        return raised != XCB_WINDOW_NONE && feedback.contains('\0');
    };
    QTRY_VERIFY_WITH_TIMEOUT(collect(), 30000);
    QCOMPARE(stamp, quint32(4242));
    QCOMPARE(feedback.left(feedback.indexOf('\0')), "remove: ID=" + startupId);

    // The window names the launch for the window manager that maps it.
    QCOMPARE(x.windowProperty(raised, startupIdAtom), startupId);
    QTRY_VERIFY_WITH_TIMEOUT(firstErr.contains("main window shown, raised with its activation token"), 30000);

    ::kill(pid_t(first->processId()), SIGTERM);
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_X11Activation)
#include "tst_x11activation.moc"
