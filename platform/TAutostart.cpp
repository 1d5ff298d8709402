/*
 * Switches the start at login on and off by writing or deleting one desktop entry file. That file
 * is the only state: each call works out its path afresh from the environment and the name, and
 * isEnabled reads back what is on disk. enable takes its text from entryText, which escapes the
 * program and each argument with execArgument for Exec, and the program with stringValue for
 * TryExec.
 */
#include "platform/TAutostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString configHome()
{
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // A relative path is ignored like an unset one; otherwise the entry would depend on the
    // working directory.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

} // namespace

QString TAutostart::entryPath() const
{
    return configHome() + QStringLiteral("/autostart/") + m_name + QStringLiteral(".desktop");
}

bool TAutostart::isEnabled() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // Each group header decides anew whether the keys below it count, so Hidden=true under
        // another group switches nothing off.
        if (line.startsWith('['))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false"))
            return false;
    }
    return true;
}

// Quoting and string escaping are two layers, applied in this order: a$b first becomes "a\$b" in
// quotes, then "a\\$b" in the file. A single backslash ends up as four.
QString TAutostart::execArgument(const QString &argument)
{
    // Characters that make the Exec line quote an argument.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString arg = argument;
    arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Without quotes an empty argument would vanish from the line and shift those after it.
    bool quote = arg.isEmpty();
    for (const QChar c : arg)
        quote = quote || reserved.contains(c);
    if (quote) {
        QString quoted;
        for (const QChar c : arg) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
                || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        arg = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    // The Exec value is a string value: its backslashes are escaped once more.
    arg.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return arg;
}

QString TAutostart::stringValue(const QString &text)
{
    QString value;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c; break;
        }
    }
    // Blanks after the equals sign are not part of a value, so a leading one is written as \s.
    // Done after the loop, which would otherwise double this backslash.
    if (value.startsWith(QLatin1Char(' ')))
        value.replace(0, 1, QStringLiteral("\\s"));
    return value;
}

QByteArray TAutostart::entryText(const QString &program, const QStringList &arguments)
{
    QStringList exec{execArgument(program)};
    for (const QString &argument : arguments)
        exec << execArgument(argument);
    // TryExec: once the program is gone (the package removed), the session
    // skips the entry instead of failing to start it at every login.
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Morvane\n"
                             "Comment=Reach a device on a serial line from your web browser\n")
           + "TryExec=" + stringValue(program).toUtf8() + '\n'
           + "Exec=" + exec.join(QLatin1Char(' ')).toUtf8() + '\n'
           + QByteArrayLiteral("Icon=morvane\n"
                               "Terminal=false\n"
                               "X-GNOME-Autostart-enabled=true\n");
}

QString TAutostart::menuCaption()
{
    return QStringLiteral("Start with the desktop session");
}

bool TAutostart::enable(const QString &program, const QStringList &arguments, QString *error) const
{
    const QString path = entryPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("Cannot create the folder ") + folder;
        return false;
    }
    QSaveFile file(path);
    const QByteArray text = entryText(program, arguments);
    // Only commit puts the new text in place, so a failed open, a short write or a failed commit
    // leaves an earlier entry as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

bool TAutostart::disable(QString *error) const
{
    QFile file(entryPath());
    // exists() follows links and is false for one whose target is gone; the second test makes sure
    // such a link is still removed.
    if (!file.exists() && !QFileInfo(file).isSymLink())
        return true;
    if (!file.remove()) {
        if (error)
            *error = file.fileName() + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}
