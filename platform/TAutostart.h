#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Starting with the desktop session: an entry in the user's XDG autostart
// folder, ${XDG_CONFIG_HOME:-~/.config}/autostart/<name>.desktop, which the
// session starts at every login. The entry is ours when it exists; a desktop
// that switched it off in its own settings (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false) counts as off.
//
// On Windows: the value <name> of the user's Run key holding the command
// line, which Windows starts at every logon (see TAutostart_win.cpp); the
// entry path names that value, the entry text is the command line.
class TAutostart
{
public:
    explicit TAutostart(const QString &name) : m_name(name) {}

    QString entryPath() const;
    bool isEnabled() const;
    // Writes the entry (at once, never half a file), creating the folder.
    // False with the reason when it cannot be stored.
    bool enable(const QString &program, const QStringList &arguments, QString *error = nullptr) const;
    // Removes the entry; one that is not there is no failure.
    bool disable(QString *error = nullptr) const;

    // The desktop entry that starts the program with the arguments.
    static QByteArray entryText(const QString &program, const QStringList &arguments);
    // One argument of an Exec line: quoted when it holds a character the
    // line gives a meaning to, '%' doubled, then escaped as a desktop-entry
    // string.
    static QString execArgument(const QString &argument);
    // Text as a desktop-entry string value (backslash escapes).
    static QString stringValue(const QString &text);

    // The menu entry that switches it: "Start with the desktop session",
    // on Windows "Start with Windows".
    static QString menuCaption();

private:
    QString m_name;
};
