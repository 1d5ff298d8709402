#include "TMorvaneProcess.h"

#include <QStandardPaths>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define HAVE_XCB 1
#endif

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

#ifdef HAVE_XCB
namespace {

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

} // namespace
#endif

void tst_X11Activation::secondStartRaisesWithTheLaunchTime()
{
#ifndef HAVE_XCB
    QSKIP("built without xcb");
#else
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed (scripts/test.sh installs it)");
    // The server picks a free display and names it on standard output.
    QProcess server;
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("800x600x24")});
    QVERIFY(server.waitForStarted(10000));
    QByteArray number;
    QTRY_VERIFY_WITH_TIMEOUT((number += server.readAllStandardOutput()).contains('\n'), 30000);
    const QByteArray display = ':' + number.trimmed();

    // Closed however the test ends.
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> connection(
        xcb_connect(display.constData(), nullptr), xcb_disconnect);
    xcb_connection_t *c = connection.get();
    QVERIFY(!xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    const xcb_atom_t activeWindow = atom(c, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t infoBegin = atom(c, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t info = atom(c, "_NET_STARTUP_INFO");
    const xcb_atom_t startupIdAtom = atom(c, "_NET_STARTUP_ID");

    TMorvaneHome home;
    const QStringList onX11{QStringLiteral("DISPLAY=") + QString::fromLatin1(display),
                            QStringLiteral("QT_QPA_PLATFORM=xcb")};
    const auto first = home.start(false, {}, onX11);
    TStderr firstErr(*first);
    QVERIFY(first->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.socketFile()) || first->state() != QProcess::Running,
                             30000);
    QVERIFY2(QFile::exists(home.socketFile()), firstErr.text().constData());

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
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto *m = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (m->type == activeWindow && m->format == 32 && m->data.data32[0] == 1) {
                    raised = m->window;
                    stamp = m->data.data32[1];
                } else if (m->type == infoBegin && m->format == 8) {
                    feedbackBegun = true;
                    feedback = QByteArray(reinterpret_cast<const char *>(m->data.data8), 20);
                } else if (m->type == info && m->format == 8 && feedbackBegun) {
                    feedback += QByteArray(reinterpret_cast<const char *>(m->data.data8), 20);
                }
            }
            std::free(event);
        }
        return raised != XCB_WINDOW_NONE && feedback.contains('\0');
    };
    QTRY_VERIFY_WITH_TIMEOUT(collect(), 30000);
    QCOMPARE(stamp, quint32(4242));
    QCOMPARE(feedback.left(feedback.indexOf('\0')), "remove: ID=" + startupId);

    // The window names the launch for the window manager that maps it.
    xcb_get_property_reply_t *property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, raised, startupIdAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    QVERIFY(property);
    const QByteArray named(static_cast<const char *>(xcb_get_property_value(property)),
                           xcb_get_property_value_length(property));
    std::free(property);
    QCOMPARE(named, startupId);
    QTRY_VERIFY_WITH_TIMEOUT(firstErr.contains("main window shown, raised with its activation token"), 30000);

    ::kill(pid_t(first->processId()), SIGTERM);
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitCode(), 0);
    server.terminate();
    QVERIFY(server.waitForFinished(30000));
#endif
}

QTEST_GUILESS_MAIN(tst_X11Activation)
#include "tst_x11activation.moc"
