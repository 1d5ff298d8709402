#pragma once

// A client connection that ends with a reset instead of an orderly close,
// and the system's code for it, on Linux and on Windows alike.

#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <windows.h>
constexpr int ConnectionResetCode = WSAECONNRESET;
#else
#include <cerrno>
#include <sys/socket.h>
constexpr int ConnectionResetCode = ECONNRESET;
#endif

// Makes the client's close a reset, then closes it. False when the socket
// refused the option (the close is then an orderly one).
inline bool ResetConnection(QTcpSocket &client)
{
    const linger abortive {1, 0};
    const bool set = ::setsockopt(client.socketDescriptor(), SOL_SOCKET, SO_LINGER,
                                  reinterpret_cast<const char *>(&abortive), sizeof abortive) == 0;
    client.abort();
    return set;
}

// Wine tells a reset from an orderly end only in the notification that it
// posts (whose error code Qt's event dispatcher drops); a read then sees an
// orderly end. Windows itself reports the reset to the read.
inline bool ResetReadsAsAnEnd()
{
#ifdef Q_OS_WIN
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}
