#include "TMorvaneProcess.h"
#include "TTestRig.h"
#include "TXServer.h"

#include "about/TFormAbout.h"
#include "app/TFrmMainRSServ.h"
#include "relay/TDistForm.h"
#include "settings/TFormParams.h"

#include <QApplication>

#include <csignal>

// The program on a real X server (Xvfb) under a real window manager
// (openbox), read the way the window manager and a task bar read it: the
// windows it owns, and --hidden with a system tray that comes late or not
// at all. The first test runs the windows in this process, on that display;
// the others run the built program.
class tst_X11Desktop : public QObject
{
    Q_OBJECT
public:
    explicit tst_X11Desktop(TXServer &x, bool up) : m_x(x), m_up(up) {}

private slots:
    void init();
    void otherWindowsAreOwnedByTheMainWindow();
    void hiddenWithoutATrayStartsMinimised();
    void hiddenWaitsForATrayThatComesLate();

private:
    // Starts the program with --hidden on the display and watches which
    // windows the window manager maps from then on.
    std::unique_ptr<QProcess> startHidden(const TMorvaneHome &home);
    // The windows mapped on the screen since startHidden (frames of managed
    // windows, the tray's panel, ...).
    QList<xcb_window_t> mappedSinceStart();
    // The main window's X window, once the program has created it.
    xcb_window_t mainWindow() const;
    bool wasEverMapped(xcb_window_t client);
    void stop(QProcess &process);

    TXServer &m_x;
    bool m_up;
    QList<xcb_window_t> m_mapped;
};

void tst_X11Desktop::init()
{
    if (!m_up)
        QSKIP(qPrintable(m_x.why() + QStringLiteral(" (scripts/test.sh installs Xvfb, openbox and trayer)")));
}

void tst_X11Desktop::otherWindowsAreOwnedByTheMainWindow()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("RS\\COM"), 250);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    TFrmMainRSServ *w = FrmMainRSServ;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const auto main = xcb_window_t(w->winId());
    const xcb_atom_t normal = m_x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t dialog = m_x.atom("_NET_WM_WINDOW_TYPE_DIALOG");

    // The main window: a window of its own, the one with the task bar entry.
    QTRY_COMPARE(m_x.wmState(main), std::optional<quint32>(1));
    QVERIFY(m_x.windowValues(main, "WM_TRANSIENT_FOR").isEmpty());
    QVERIFY(m_x.windowValues(main, "_NET_WM_WINDOW_TYPE").contains(normal));

    const std::pair<QAction *, QWidget *> opens[] = {{w->N1, FormParams}, {w->N4, DistForm}, {w->About1, FormAbout}};
    for (const auto &[entry, window] : opens) {
        entry->trigger();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto id = xcb_window_t(window->winId());
        // Managed by the window manager, and marked as the main window's:
        // a dialog transient for it, which task bars leave out and window
        // managers keep above it.
        QTRY_COMPARE(m_x.wmState(id), std::optional<quint32>(1));
        QTRY_VERIFY(m_x.windowValues(m_x.root(), "_NET_CLIENT_LIST").contains(id));
        QCOMPARE(m_x.windowValues(id, "WM_TRANSIENT_FOR"), QList<quint32>{main});
        QVERIFY2(m_x.windowValues(id, "_NET_WM_WINDOW_TYPE").contains(dialog), qPrintable(window->objectName()));
        // Hiding the main window (to the tray) leaves an open one on the screen.
        w->hide();
        QTRY_VERIFY(!m_x.isViewable(main));
        QTest::qWait(200);
        QVERIFY(m_x.isViewable(id));
        QCOMPARE(m_x.wmState(id), std::optional<quint32>(1));
        w->show();
        QTRY_VERIFY(m_x.isViewable(main));
        window->hide();
        QTRY_VERIFY(!m_x.isViewable(id));
    }
}

std::unique_ptr<QProcess> tst_X11Desktop::startHidden(const TMorvaneHome &home)
{
    // Every window mapped on the screen from now on is reported to us.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_x.connection(), m_x.root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_x.connection());
    mappedSinceStart();
    m_mapped.clear();
    return home.start(false, {QStringLiteral("--hidden")},
                      {QStringLiteral("DISPLAY=") + QString::fromLatin1(m_x.display()),
                       QStringLiteral("QT_QPA_PLATFORM=xcb")});
}

QList<xcb_window_t> tst_X11Desktop::mappedSinceStart()
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_x.connection())) {
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY)
            m_mapped << reinterpret_cast<xcb_map_notify_event_t *>(event)->window;
        std::free(event);
    }
    return m_mapped;
}

xcb_window_t tst_X11Desktop::mainWindow() const
{
    // The program's window of that title for the window manager (the tray
    // icon's window, which bypasses it, may carry the title as well).
    for (xcb_window_t window : m_x.windowsTitled("Morvane"))
        if (!m_x.isOverrideRedirect(window) && !m_x.windowProperty(window, XCB_ATOM_WM_CLASS).isEmpty())
            return window;
    return XCB_WINDOW_NONE;
}

bool tst_X11Desktop::wasEverMapped(xcb_window_t client)
{
    for (xcb_window_t mapped : mappedSinceStart())
        if (mapped == client || m_x.isDescendantOf(client, mapped))
            return true;
    return false;
}

void tst_X11Desktop::stop(QProcess &process)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
}

void tst_X11Desktop::hiddenWithoutATrayStartsMinimised()
{
    TMorvaneHome home;
    const auto program = startHidden(home);
    TStderr err(*program);
    QVERIFY(program->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.socketFile()) || program->state() != QProcess::Running, 30000);
    QVERIFY2(QFile::exists(home.socketFile()), err.text().constData());

    // While it waits for a tray to appear the window is nowhere.
    for (int i = 0; i < 20; ++i) {
        const xcb_window_t main = mainWindow();
        QVERIFY(main == XCB_WINDOW_NONE || !m_x.wmState(main).has_value());
        QTest::qWait(100);
    }
    // No tray came: the window manager has it minimised (iconic), and it
    // was never shown on the screen, not even for a moment.
    xcb_window_t main = XCB_WINDOW_NONE;
    QTRY_VERIFY_WITH_TIMEOUT((main = mainWindow()) != XCB_WINDOW_NONE
                                 && m_x.wmState(main) == std::optional<quint32>(3),
                             30000);
    QVERIFY(m_x.windowValues(m_x.root(), "_NET_CLIENT_LIST").contains(main));
    QVERIFY(m_x.windowValues(main, "_NET_WM_STATE").contains(m_x.atom("_NET_WM_STATE_HIDDEN")));
    QTest::qWait(500);
    QVERIFY(!m_x.isViewable(main));
    QVERIFY(!wasEverMapped(main));
    QCOMPARE(m_x.wmState(main), std::optional<quint32>(3));

    // A start from the menu brings it back, in the middle of the screen as
    // at a plain start.
    const auto again = home.start(false, {}, {QStringLiteral("DISPLAY=") + QString::fromLatin1(m_x.display()),
                                             QStringLiteral("QT_QPA_PLATFORM=xcb")});
    QVERIFY(again->waitForFinished(30000));
    QCOMPARE(again->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_x.wmState(main) == std::optional<quint32>(1) && m_x.isViewable(main), 30000);
    // (The window manager may animate the frame while it restores it.)
    QRect frame;
    QTRY_VERIFY_WITH_TIMEOUT((frame = m_x.frameGeometry(main)).height() > 200, 10000);
    const QPoint middle(m_x.screenSize().width() / 2, m_x.screenSize().height() / 2);
    // Across exactly; down within the height of a title bar, which the
    // window manager adds once the window is first mapped.
    QVERIFY2(qAbs(frame.center().x() - middle.x()) <= 4 && qAbs(frame.center().y() - middle.y()) <= 30,
             qPrintable(QStringLiteral("frame %1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width())
                            .arg(frame.height())));
    stop(*program);
}

void tst_X11Desktop::hiddenWaitsForATrayThatComesLate()
{
    TMorvaneHome home;
    QElapsedTimer clock;
    clock.start();
    const auto program = startHidden(home);
    TStderr err(*program);
    QVERIFY(program->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.socketFile()) || program->state() != QProcess::Running, 30000);
    QVERIFY2(QFile::exists(home.socketFile()), err.text().constData());

    // The panel with the tray starts a moment after the program, as at a
    // login; the tray icon docks in it.
    QTest::qWait(1000);
    QVERIFY2(m_x.startTray(), qPrintable(m_x.why()));
    const auto docked = [this] {
        const QList<xcb_window_t> panels = m_x.windowsTitled("panel");
        for (xcb_window_t icon : m_x.windowsOfClass("morvane"))
            for (xcb_window_t panel : panels)
                if (m_x.isDescendantOf(icon, panel) && m_x.isViewable(icon))
                    return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(docked(), 30000);

    // Well past the wait for a tray: the main window stayed in it, never
    // managed, never mapped.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() > 8000, 15000);
    const xcb_window_t main = mainWindow();
    QVERIFY(main == XCB_WINDOW_NONE || !m_x.wmState(main).has_value());
    QVERIFY(main == XCB_WINDOW_NONE || !wasEverMapped(main));
    stop(*program);
}

int main(int argc, char **argv)
{
    // The display comes first: the application object below runs on it.
    TXServer x;
    const bool up = x.start() && x.startWindowManager();
    if (up) {
        qputenv("DISPLAY", x.display());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    tst_X11Desktop test(x, up);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_x11desktop.moc"
