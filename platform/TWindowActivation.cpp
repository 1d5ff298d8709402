/*
 * Raises a window with the launch token of another process. A token is first checked; an invalid
 * or empty one leads to the plain show, raise and activate. On Wayland the token goes into the
 * environment before that same plain path. On X11 the startup id is written on the window before
 * it is shown, and the focus request and the messages ending the launch's feedback follow once it
 * is raised. The X11 helpers share Qt's own connection and flush it themselves.
 */
#include "platform/TWindowActivation.h"

#include <QGuiApplication>
#include <QWidget>

#ifdef MORVANE_HAVE_XCB
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#endif

namespace {

void plainActivate(QWidget *window)
{
    // show() alone would leave a minimized window minimized.
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

#ifdef MORVANE_HAVE_XCB
xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    // The 0 has the server create an atom it does not know yet, so XCB_ATOM_NONE comes back only
    // when the request fails.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // The caller owns xcb replies; free() accepts the null of a failed request.
    std::free(reply);
    return atom;
}

xcb_window_t rootOf(xcb_connection_t *c, xcb_window_t window)
{
    // A geometry reply also names the root of the window's screen, where messages for the window
    // manager are sent.
    xcb_get_geometry_reply_t *reply = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    const xcb_window_t root = reply ? reply->root : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    return root;
}

// Names the launch on the window before it is mapped: a window manager that
// maps it reads the launch's time from there.
void setStartupId(xcb_connection_t *c, xcb_window_t window, const QByteArray &startupId)
{
    const xcb_atom_t startupIdAtom = internAtom(c, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
    if (startupIdAtom != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, startupIdAtom, utf8, 8,
                            uint32_t(startupId.size()), startupId.constData());
    xcb_flush(c);
}

// Asks the window manager for the focus as the launch did, at its time, so
// that focus-stealing prevention sees a request the user made; then ends the
// launch's feedback.
void activateOnX11(xcb_connection_t *c, xcb_window_t window, const QByteArray &startupId)
{
    const xcb_window_t root = rootOf(c, window);
    if (root == XCB_WINDOW_NONE)
        return;

    xcb_client_message_event_t active {};
    active.response_type = XCB_CLIENT_MESSAGE;
    active.format = 32;
    active.window = window;
    active.type = internAtom(c, "_NET_ACTIVE_WINDOW");
    active.data.data32[0] = 1;   // the request comes from an application
    // An id ending in "_TIME42" sends 42; one without a usable stamp sends XCB_CURRENT_TIME, which
    // is 0.
    active.data.data32[1] = StartupIdTimestamp(startupId).value_or(XCB_CURRENT_TIME);
    active.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&active));

    const xcb_atom_t begin = internAtom(c, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(c, "_NET_STARTUP_INFO");
    bool first = true;
    for (const QByteArray &piece : StartupRemoveMessagePieces(startupId)) {
        xcb_client_message_event_t info {};
        info.response_type = XCB_CLIENT_MESSAGE;
        info.format = 8;
        info.window = window;
        // The first piece has the BEGIN type and later ones the other, which tells a receiver
        // where a message starts; the window field is the same in all of them.
        info.type = first ? begin : more;
        // Each piece is padded to 20 bytes, the size of data8, so the copy stays within it.
        std::memcpy(info.data.data8, piece.constData(), sizeof info.data.data8);
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char *>(&info));
        first = false;
    }
    xcb_flush(c);
}
#endif

} // namespace

bool IsValidActivationToken(const QByteArray &token)
{
    if (token.isEmpty() || token.size() > MaxActivationTokenSize)
        return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    for (const char c : token)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

QByteArray ActivationTokenOfThisStart()
{
    for (const char *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QByteArray token = qgetenv(name);
        // The first variable that is not empty decides: if it is invalid the result is empty, and
        // the second is not tried.
        if (!token.isEmpty())
            return IsValidActivationToken(token) ? token : QByteArray();
    }
    return QByteArray();
}

std::optional<quint32> StartupIdTimestamp(const QByteArray &startupId)
{
    // The last "_TIME" counts, as the id's free text may contain one too: "a_TIME1_TIME42" gives
    // 42. The 5 below skips the marker itself.
    const qsizetype at = startupId.lastIndexOf("_TIME");
    if (at < 0)
        return std::nullopt;
    QByteArray digits;
    for (qsizetype i = at + 5; i < startupId.size() && startupId[i] >= '0' && startupId[i] <= '9'; ++i)
        digits += startupId[i];
    bool ok = false;
    // Fails without digits and above 4294967295, so neither passes for a stamp.
    const quint32 stamp = digits.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return stamp;
}

QList<QByteArray> StartupRemoveMessagePieces(const QByteArray &startupId)
{
    // A value with blanks, quotes or backslashes goes in quotes, with
    // backslashes before quotes and backslashes (valid tokens have none of
    // the first, but any id is sent right).
    QByteArray value = startupId;
    if (value.contains(' ') || value.contains('"') || value.contains('\\')) {
        // Backslashes go first; otherwise those added before the quotes would be doubled as well.
        value.replace('\\', "\\\\");
        value.replace('"', "\\\"");
        value = '"' + value + '"';
    }
    // An id of 30 plain bytes makes 11 + 30 + 1 = 42 bytes: pieces of 20, 20 and 2, the last
    // filled up with 18 zero bytes.
    const QByteArray message = "remove: ID=" + value + '\0';
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < message.size(); at += 20)
        pieces << message.mid(at, 20).leftJustified(20, '\0');
    return pieces;
}

void ActivateWindowWithToken(QWidget *window, const QByteArray &token)
{
    if (!IsValidActivationToken(token)) {
        plainActivate(window);
        return;
    }
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland"))) {
        // Qt's Wayland plugin hands the token in the environment to the
        // compositor with the next activation request, and removes it.
        qputenv("XDG_ACTIVATION_TOKEN", token);
        plainActivate(window);
        return;
    }
#ifdef MORVANE_HAVE_XCB
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (platform == QLatin1String("xcb") && x11 && x11->connection()) {
        // winId() creates the native window if there is none yet, so the startup id can be set
        // before show() maps it.
        const auto id = xcb_window_t(window->winId());
        setStartupId(x11->connection(), id, token);
        if (window->isMinimized())
            window->showNormal();
        window->show();
        window->raise();
        activateOnX11(x11->connection(), id, token);
        return;
    }
#endif
    plainActivate(window);
}
