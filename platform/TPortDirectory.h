#pragma once

#include <QList>
#include <QString>

// Maps the names COM1..COM255 to device nodes and back. An explicit link
// ${XDG_CONFIG_HOME:-$HOME/.config}/Nuvreth/ports/COMn (a symbolic link to
// any device node) always wins; otherwise a fixed numbering by device family
// applies, so a name stays with its device across reboots and plugging order:
//
//   ttyS0..31      COM1..32        ttyXRUSB0..15  COM113..128
//   ttyUSB0..31    COM33..64       rfcomm0..15    COM129..144
//   ttyACM0..31    COM65..96       ttyTHS0..15    COM145..160
//   ttyAMA0..15    COM97..112      ttymxc0..15    COM161..176
//
// COM177..COM255 are reachable through explicit links only. Names match
// without regard to letter case; the configuration folder is read anew at
// every call.
class TPortDirectory
{
public:
    // One explicit link whose target exists.
    struct Link
    {
        int number = 0;      // n of COMn
        QString target;      // the device node, links resolved
    };

    // n for "COMn" with n in 1..255 (any letter case, no sign, no leading
    // zero); 0 for anything else.
    static int comNumber(const QString &name);
    static QString comName(int number);

    // The folder that holds the explicit links.
    static QString linkFolder();

    // The device node that the name stands for, links resolved; empty when
    // the name is no COM name or maps to nothing that exists.
    static QString devicePath(const QString &comName);

    // The COM name under which the device node is reached: an explicit link
    // to it (the lowest number when several), else its family number unless
    // an explicit link has taken that number; empty when there is none.
    static QString comNameFor(const QString &deviceNode);

    // The valid explicit links, in ascending COM number. Dangling and
    // looping links and entries that are no COM name are skipped.
    static QList<Link> explicitLinks();

    // The fixed numbering alone, without looking at the file system.
    // automaticDeviceNode: "/dev/ttyUSB0" for 33, empty outside the table.
    // automaticComNumber: 33 for "/dev/ttyUSB0" or "ttyUSB0", 0 outside.
    static QString automaticDeviceNode(int number);
    static int automaticComNumber(const QString &deviceNode);
};
