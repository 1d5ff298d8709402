#pragma once

#include <QString>

// The system's own words for a Windows error code (GetLastError(),
// WSAGetLastError()), without the line end it adds, followed by the code:
// "Access is denied. (error 5)". Windows only.
QString WinErrorText(unsigned long code);

// The registry's path of a key below HKEY_CURRENT_USER, as the registry
// editor shows it.
QString CurrentUserKeyText(const QString &subKey);
