#pragma once

// A real X server for the desktop tests: Xvfb on a display of its own, with
// a window manager (openbox) and a system tray (trayer) started on demand,
// and an X connection that reads the windows' properties as a window
// manager or a panel reads them. Built on plain processes (no Qt event
// loop), so a test can start it before its application object exists and
// run that object on the display.
//
// Every start returns false, with the reason in why(), when the program is
// missing or does not come up; tests then skip with that reason
// (scripts/test.sh installs the programs).

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QRect>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char **environ;
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

class TXServer
{
public:
    TXServer() = default;
    TXServer(const TXServer &) = delete;
    TXServer &operator=(const TXServer &) = delete;
    ~TXServer()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
        // The tray and the window manager before the server they live on.
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
            stop(*it);
    }

    // Xvfb on the first free display, 800 x 600 (it names the display it
    // took), and a connection to it.
    bool start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return fail(QStringLiteral("Xvfb is not installed"));
        int pipe[2];
        if (::pipe(pipe) != 0)
            return fail(QStringLiteral("no pipe"));
        const pid_t pid = spawn({xvfb, QStringLiteral("-displayfd"), QString::number(pipe[1]),
                                 QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                                 QStringLiteral("0"), QStringLiteral("800x600x24")},
                                pipe[1]);
        ::close(pipe[1]);
        QByteArray number;
        pollfd wait {pipe[0], POLLIN, 0};
        char c = 0;
        while (!number.endsWith('\n') && ::poll(&wait, 1, 30000) > 0 && ::read(pipe[0], &c, 1) == 1)
            number += c;
        ::close(pipe[0]);
        if (pid <= 0 || number.trimmed().isEmpty())
            return fail(QStringLiteral("Xvfb did not start"));
        m_display = ':' + number.trimmed();
        m_connection = xcb_connect(m_display.constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return fail(QStringLiteral("cannot connect to Xvfb on ") + QString::fromLatin1(m_display));
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        return true;
    }

    // openbox; true once it manages the screen (it names itself on the root).
    bool startWindowManager()
    {
        return startOnDisplay(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                              [this] { return windowProperty(m_root, atom("_NET_SUPPORTING_WM_CHECK")).size() == 4; });
    }

    // trayer as the system tray; true once it holds the tray's selection.
    bool startTray()
    {
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
        return startOnDisplay(QStringLiteral("trayer"),
                              {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                               QStringLiteral("right"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
                               QStringLiteral("--transparent"), QStringLiteral("false")},
                              [this, selection] { return selectionOwner(selection) != XCB_WINDOW_NONE; });
    }

    QString why() const { return m_why; }
    QByteArray display() const { return m_display; }
    xcb_connection_t *connection() const { return m_connection; }
    xcb_window_t root() const { return m_root; }

    xcb_atom_t atom(const char *name) const
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    // A window's property as raw bytes (empty when it has none).
    QByteArray windowProperty(xcb_window_t window, xcb_atom_t property) const
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    // A property of 32-bit values (windows, atoms, cardinals).
    QList<quint32> windowValues(xcb_window_t window, const char *property) const
    {
        const QByteArray bytes = windowProperty(window, atom(property));
        QList<quint32> values;
        for (qsizetype at = 0; at + 4 <= bytes.size(); at += 4) {
            quint32 value = 0;
            std::memcpy(&value, bytes.constData() + at, 4);
            values << value;
        }
        return values;
    }

    // The ICCCM state the window manager gave a client window: 1 normal,
    // 3 iconic; nothing while it does not manage the window.
    std::optional<quint32> wmState(xcb_window_t window) const
    {
        const QList<quint32> state = windowValues(window, "WM_STATE");
        return state.isEmpty() ? std::nullopt : std::optional<quint32>(state.first());
    }

    bool isViewable(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t *reply =
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    // A window the window manager leaves alone (a tray icon, a menu).
    bool isOverrideRedirect(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t *reply =
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool overrides = reply && reply->override_redirect;
        std::free(reply);
        return overrides;
    }

    // Every window below the root (frames and their clients alike), parents
    // before their children.
    QList<xcb_window_t> allWindows() const
    {
        QList<xcb_window_t> windows;
        QList<xcb_window_t> todo{m_root};
        while (!todo.isEmpty()) {
            const xcb_window_t parent = todo.takeFirst();
            xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr);
            if (!tree)
                continue;
            const xcb_window_t *children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                windows << children[i];
                todo << children[i];
            }
            std::free(tree);
        }
        return windows;
    }

    // The windows whose title (_NET_WM_NAME, else WM_NAME) is the given one.
    QList<xcb_window_t> windowsTitled(const QByteArray &title) const
    {
        QList<xcb_window_t> found;
        for (xcb_window_t window : allWindows()) {
            QByteArray name = windowProperty(window, atom("_NET_WM_NAME"));
            if (name.isEmpty())
                name = windowProperty(window, XCB_ATOM_WM_NAME);
            if (name == title)
                found << window;
        }
        return found;
    }

    // The windows of a program, by the class part of WM_CLASS.
    QList<xcb_window_t> windowsOfClass(const QByteArray &windowClass) const
    {
        QList<xcb_window_t> found;
        for (xcb_window_t window : allWindows()) {
            const QList<QByteArray> parts = windowProperty(window, XCB_ATOM_WM_CLASS).split('\0');
            if (parts.size() >= 2 && parts.at(1).compare(windowClass, Qt::CaseInsensitive) == 0)
                found << window;
        }
        return found;
    }

    bool isDescendantOf(xcb_window_t window, xcb_window_t ancestor) const
    {
        while (window != XCB_WINDOW_NONE && window != m_root) {
            xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
            window = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
            std::free(tree);
            if (window == ancestor)
                return true;
        }
        return false;
    }

    // Where a client window stands on the screen with the window manager's
    // frame around it: the geometry of its ancestor just below the root.
    QRect frameGeometry(xcb_window_t window) const
    {
        xcb_window_t top = window;
        while (true) {
            xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, top), nullptr);
            const xcb_window_t parent = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
            std::free(tree);
            if (parent == XCB_WINDOW_NONE || parent == m_root)
                break;
            top = parent;
        }
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, top), nullptr);
        QRect rect;
        if (geometry)
            rect = QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                         geometry->height + 2 * geometry->border_width);
        std::free(geometry);
        return rect;
    }

    QSize screenSize() const
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        return QSize(screen->width_in_pixels, screen->height_in_pixels);
    }

    xcb_window_t selectionOwner(xcb_atom_t selection) const
    {
        xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, selection), nullptr);
        const xcb_window_t owner = reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
        std::free(reply);
        return owner;
    }

    // Polls until done() holds; false after the time-out. For use before or
    // beside an event loop: it runs none.
    static bool waitFor(const std::function<bool()> &done, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

private:
    bool fail(const QString &why)
    {
        m_why = why;
        return false;
    }

    bool startOnDisplay(const QString &program, const QStringList &arguments, const std::function<bool()> &up)
    {
        if (!m_connection)
            return fail(QStringLiteral("no X server"));
        const QString path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return fail(program + QStringLiteral(" is not installed"));
        if (spawn(QStringList{path} + arguments, -1) <= 0)
            return fail(program + QStringLiteral(" did not start"));
        if (!waitFor(up, 30000))
            return fail(program + QStringLiteral(" did not come up on ") + QString::fromLatin1(m_display));
        return true;
    }

    // Starts a program with DISPLAY set (once there is one), its output
    // thrown away; keepFd stays open in it. Everything the child needs is
    // made before the fork: the child only calls what is safe there.
    pid_t spawn(const QStringList &argv, int keepFd)
    {
        std::vector<QByteArray> bytes;
        for (const QString &argument : argv)
            bytes.push_back(argument.toLocal8Bit());
        std::vector<char *> args;
        for (QByteArray &argument : bytes)
            args.push_back(argument.data());
        args.push_back(nullptr);
        std::vector<QByteArray> environment;
        for (char **entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "DISPLAY=", 8) != 0)
                environment.emplace_back(*entry);
        if (!m_display.isEmpty())
            environment.push_back("DISPLAY=" + m_display);
        std::vector<char *> envp;
        for (QByteArray &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // Its own process group: stopped with everything it starts.
            ::setpgid(0, 0);
            if (keepFd >= 0)
                ::fcntl(keepFd, F_SETFD, 0);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (pid > 0)
            m_children.push_back(pid);
        return pid;
    }

    static void stop(pid_t pid)
    {
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            QThread::msleep(20);
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    QByteArray m_display;
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    std::vector<pid_t> m_children;
    QString m_why;
};
