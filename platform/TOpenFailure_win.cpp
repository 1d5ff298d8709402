#include "platform/TOpenFailure.h"

// The reasons as Windows gives them: the open of \\.\COMn is exclusive, and
// the system tells a port that is absent from one that cannot be had
// (another program holds it, or this user may not open it: the same answer,
// "access denied"). No lock files, owners or groups to look into.
// The open of \\.\COMn is exclusive: a program that has the port open makes
// the open itself fail (ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION,
// Busy), whether it took any lock or not. Asking around beforehand would
// tell nothing the open does not.
TOpenFailure openElsewhere(const QString &, const QString &)
{
    return TOpenFailure();
}

QString TOpenFailure::text() const
{
    switch (kind) {
    case Kind::None:
        return QString();
    case Kind::NoSuchName:
        return QStringLiteral("%1 is no port name; the names are COM1 to COM255.").arg(port);
    case Kind::NotConnected:
    case Kind::Unassigned:
    case Kind::LinkLoop:
        return QStringLiteral("%1: the device is not connected.").arg(port);
    case Kind::NotSerial:
        return QStringLiteral("%1: %2 is no serial device.").arg(port, node);
    case Kind::PermissionDenied:
    case Kind::Busy:
        if (heldHere)
            return QStringLiteral("%1: the device is open in Morvane already.").arg(port);
        return QStringLiteral("%1: the port is in use by another program, or Windows denies access to it; "
                              "close that program and try again (%2).")
            .arg(port, detail);
    case Kind::Refused:
        return QStringLiteral("%1: %2").arg(port, detail);
    }
    return QString();
}
