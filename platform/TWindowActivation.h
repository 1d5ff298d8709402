#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

class QWidget;

// Bringing a window to the front on behalf of another process. Desktops let
// a window take the focus only for a launch the user asked for; the launcher
// hands the started process a token that says so: XDG_ACTIVATION_TOKEN on
// Wayland, DESKTOP_STARTUP_ID on X11. A second start passes its token to the
// running instance, which raises its window with it.

// The largest token passed on; launchers use a few dozen bytes.
constexpr qsizetype MaxActivationTokenSize = 1024;

// Printable ASCII without blanks, 1 to MaxActivationTokenSize bytes.
bool IsValidActivationToken(const QByteArray &token);

// The token of this start from the environment (XDG_ACTIVATION_TOKEN first,
// else DESKTOP_STARTUP_ID), empty when there is none or it is not valid.
// Read it before the application object exists, which takes the X11 one
// out of the environment.
QByteArray ActivationTokenOfThisStart();

// Shows the window, raises it and asks for the focus with the token:
// on Wayland through Qt, which hands XDG_ACTIVATION_TOKEN to the compositor;
// on X11 with the launch's time stamp from the startup id in the activation
// request, and ends the launch's busy feedback. Without a token (or on
// another platform) it is the plain show, raise and activate.
void ActivateWindowWithToken(QWidget *window, const QByteArray &token);

// X11 startup notification, as pure functions.
// The time stamp in a startup id ("..._TIME<decimal>"), if any.
std::optional<quint32> StartupIdTimestamp(const QByteArray &startupId);
// The message that ends a launch's feedback ("remove: ID=<id>" and its
// closing zero byte), cut into the 20-byte pieces of its client messages
// (the last one padded with zero bytes).
QList<QByteArray> StartupRemoveMessagePieces(const QByteArray &startupId);
