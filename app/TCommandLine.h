#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for. Parsing needs no application object, so
// --help, --version and usage errors are answered before anything else
// happens: no lock, no port, no window, no display. Qt's own options
// (-platform, -style, -display, ...) are passed over, with their values; the
// application object takes them later.
//
//   -h, --help      the usage on standard output, exit code 0
//   -v, --version   the program name and version on standard output, 0
//   --hidden        run with the main window in the tray (minimised where
//                   the desktop has no tray)
//
// Anything else (an unknown option, an argument, a value given to an option
// that takes none) is a usage error: the reason and the usage on standard
// error, exit code 2.
class TCommandLine
{
public:
    enum class Action { Run, Help, Version, UsageError };

    // arguments as the process got them, the program's name first.
    static TCommandLine parse(const QStringList &arguments);

    Action action() const { return m_action; }
    bool hidden() const { return m_hidden; }
    // UsageError only: what was wrong, e.g. "Unknown option 'x'.".
    QString error() const { return m_error; }

    // The usage text: synopsis, one line on the program, then the options.
    static QString helpText(const QString &programName);
    // "Morvane" and the version of the running program, e.g. "Morvane 1.0.0".
    static QString versionText();

    static constexpr int UsageExitCode = 2;

private:
    Action m_action = Action::Run;
    bool m_hidden = false;
    QString m_error;
};

// Command-line arguments of the process as text (argv in the local encoding).
QStringList ArgumentsOf(int argc, char **argv);
