/*
 * Words Windows error codes and registry key paths as text to show.
 */
#include "platform/TWinError.h"

#include <windows.h>

QString WinErrorText(unsigned long code)
{
    wchar_t *text = nullptr;
    // Windows allocates the buffer here, so it is given back with LocalFree. Inserts such as %1
    // stay as they stand, since no arguments are passed.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed() : QString();
    if (text)
        LocalFree(text);
    if (message.isEmpty())
        return QStringLiteral("error %1").arg(code);
    return message + QStringLiteral(" (error %1)").arg(code);
}

QString CurrentUserKeyText(const QString &subKey)
{
    return QStringLiteral("HKEY_CURRENT_USER\\") + subKey;
}
