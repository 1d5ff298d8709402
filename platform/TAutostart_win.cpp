#include "platform/TAutostart.h"

#include "platform/TWinError.h"

#include <QDir>

#include <windows.h>

// Starting with Windows: a value named after the program in the user's Run
// key, HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run,
// holding the command line; Windows runs it at every logon. The Task
// Manager's Startup page switches such an entry off without removing it
// (a value of the same name under Explorer\StartupApproved\Run whose first
// byte is odd): then it counts as off, and enabling switches it on again.

namespace {

const wchar_t *const RunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t *const ApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

bool switchedOffInTaskManager(const QString &name)
{
    BYTE state[12] = {};
    DWORD size = sizeof state;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, ApprovedKey, wide(name), RRF_RT_REG_BINARY, &type, state, &size)
        != ERROR_SUCCESS)
        return false;
    return size > 0 && (state[0] & 1) != 0;
}

} // namespace

QString TAutostart::entryPath() const
{
    return CurrentUserKeyText(QString::fromWCharArray(RunKey)) + QLatin1Char('\\') + m_name;
}

bool TAutostart::isEnabled() const
{
    DWORD size = 0;
    const LONG status = RegGetValueW(HKEY_CURRENT_USER, RunKey, wide(m_name),
                                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
    return status == ERROR_SUCCESS && !switchedOffInTaskManager(m_name);
}

// As the C runtime splits a command line (CommandLineToArgvW): quoted when
// it holds a blank or a quote or is empty; inside quotes, a quote is
// escaped, and so are the backslashes in front of a quote or of the end.
QString TAutostart::execArgument(const QString &argument)
{
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('\t'))
        && !argument.contains(QLatin1Char('"')))
        return argument;
    QString quoted = QStringLiteral("\"");
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        quoted += QString(backslashes * (c == QLatin1Char('"') ? 2 : 1), QLatin1Char('\\'));
        backslashes = 0;
        if (c == QLatin1Char('"'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QString(backslashes * 2, QLatin1Char('\\'));
    return quoted + QLatin1Char('"');
}

// The registry holds the text as it is.
QString TAutostart::stringValue(const QString &text)
{
    return text;
}

// The command line of the Run value, the program with Windows' separators.
QByteArray TAutostart::entryText(const QString &program, const QStringList &arguments)
{
    QStringList line{execArgument(QDir::toNativeSeparators(program))};
    for (const QString &argument : arguments)
        line << execArgument(argument);
    return line.join(QLatin1Char(' ')).toUtf8();
}

QString TAutostart::menuCaption()
{
    return QStringLiteral("Start with Windows");
}

bool TAutostart::enable(const QString &program, const QStringList &arguments, QString *error) const
{
    const QString line = QString::fromUtf8(entryText(program, arguments));
    const LONG status = RegSetKeyValueW(HKEY_CURRENT_USER, RunKey, wide(m_name), REG_SZ, wide(line),
                                        DWORD((line.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        if (error)
            *error = entryPath() + QStringLiteral(": ") + WinErrorText(DWORD(status));
        return false;
    }
    // Switched off in the Task Manager before: on again.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, ApprovedKey, wide(m_name));
    return true;
}

bool TAutostart::disable(QString *error) const
{
    const LONG status = RegDeleteKeyValueW(HKEY_CURRENT_USER, RunKey, wide(m_name));
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        if (error)
            *error = entryPath() + QStringLiteral(": ") + WinErrorText(DWORD(status));
        return false;
    }
    return true;
}
