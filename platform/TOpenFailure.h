#pragma once

#include "platform/TSerialLock.h"

#include <QString>

// Why a serial port could not be opened, in terms a user can act on. The
// serial library folds several system errors into one ("permission error"
// covers both a device the user may not open and one that another program
// holds), so the reason is found out from the system after the open failed:
// the node's owner and mode, lock files and the open files of /proc.
struct TOpenFailure
{
    enum class Kind {
        None,
        NoSuchName,         // not COM1..COM255
        NotConnected,       // the node (or a step of the pin's link chain) is missing
        LinkLoop,           // the pin's links lead round in a circle
        Unassigned,         // COM177..COM255 with no entry and no device
        NotSerial,          // the name leads to something that is no terminal
        PermissionDenied,   // the user may not read and write the node
        Busy,               // another program, or this one, holds the port
        Refused,            // anything else the system or the library said
    };

    Kind kind = Kind::None;
    QString port;            // the COM name as given
    QString node;            // the node concerned; NotConnected: the path that is
                             // missing; LinkLoop: the entry whose links circle
    QString owner;           // PermissionDenied: the node's owner and group
    QString group;
    bool groupMayUse = false;       // the group may read and write the node
    bool joinedNotActive = false;   // the user is listed in that group, but
                                    // this session started before joining
    qint64 holderPid = 0;    // Busy: a process that holds the port; 0: unknown
    QString holderName;      // its name, from its lock file or /proc
    bool heldHere = false;   // Busy: this very process holds it, under another name
    QString lockFile;        // Busy with no holder: a lock file that names no
                             // process; staleLock: the file to remove
    bool staleLock = false;  // Busy: holderPid has ended, but its lock file
                             // could not be removed
    QString lockOwner;       // staleLock: the user the file belongs to
    QString detail;          // Refused: the system's own words

    // The reason line: plain words and what to do, starting with the port.
    QString text() const;
};

// Fills the details of a PermissionDenied or Busy failure for the node, from
// the system as it is now: a node this user may not read and write gives
// PermissionDenied; otherwise a process found holding it (named by a live
// lock file, or in /proc) gives Busy; otherwise Busy with no holder when
// libraryBusy says the device refused the open as taken, else Refused with
// libraryText.
TOpenFailure diagnoseOpenFailure(const QString &port, const QString &node, bool libraryBusy,
                                 const QString &libraryText);

// The Busy failure of a port whose lock file refuses it.
TOpenFailure lockedFailure(const QString &port, const QString &node, const TSerialLock::Holder &holder);

// Another process that has the device node open now, as the Busy failure
// that names it; kind None when there is none. Found among the open files
// in /proc of the processes this user may look into. This process does not
// count, nor does the process that holds a pseudo-terminal's other end: it
// is the device itself, and may keep the node open so that the line does
// not hang up between two users. A node that is no terminal has no users
// in this sense (the open tells it is no serial device).
TOpenFailure openElsewhere(const QString &port, const QString &node);
