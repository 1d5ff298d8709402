#pragma once

#include <QString>

#include <functional>

// Asks the desktop to open an address (or a file) in its default program.
// Backslashes in a "http:\\host:port" address become the slashes a browser
// needs. The outcome is ignored, as a failed open must not disturb the program.
void ShellOpen(const QString &target);

// Replaces the real opener (tests record the calls instead); an empty
// function restores it. Returns the previous one.
using TShellOpener = std::function<void(const QString &url)>;
TShellOpener SetShellOpener(TShellOpener opener);

// The address as the desktop receives it: "http:\\localhost:24111" becomes
// "http://localhost:24111/".
QString ShellUrlForm(const QString &target);
