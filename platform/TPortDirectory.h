#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Maps the names COM1..COM255 to device nodes and back.
//
// An entry COMn in ${XDG_CONFIG_HOME:-$HOME/.config}/Nuvreth/ports (normally
// a symbolic link to a device node, e.g. a /dev/serial/by-id name) pins the
// name: COMn then resolves through that entry only. A pin whose target is
// missing means the device is absent; the name never falls back to another
// node. Without an entry a fixed numbering by device family applies:
//
//   ttyS0..31      COM1..32        ttyXRUSB0..15  COM113..128
//   ttyUSB0..31    COM33..64       rfcomm0..15    COM129..144
//   ttyACM0..31    COM65..96       ttyTHS0..15    COM145..160
//   ttyAMA0..15    COM97..112      ttymxc0..15    COM161..176
//
// A USB node (ttyUSB, ttyACM, ttyXRUSB) whose number is pinned to another
// device gets a spare name: the free numbers from COM177 up, handed out in
// the order of the nodes' own numbers. Spare names hold only while the same
// devices are plugged in; pinning one makes it stick. Other COM177..COM255
// are reachable through entries only.
//
// Names match without regard to letter case. Nothing is cached: every call
// reads the ports folder and the device folder anew.
//
// The device folder is /dev, and the kernel's device tree /sys. Tests point
// both elsewhere with the environment variable MORVANE_DEV_ROOT (a folder
// holding ttyUSB0 and serial/by-id links as udev makes them, with the
// device tree in "sys" beside it); users never set it.
class TPortDirectory
{
public:
    // One entry of the ports folder whose target exists.
    struct Link
    {
        int number = 0;      // n of COMn
        QString target;      // the device node, links resolved
    };

    // One entry of the ports folder, whether its target exists or not.
    struct Entry
    {
        int number = 0;
        QString path;        // the entry itself
        QString target;      // its device node, links resolved; empty when missing
    };

    // How one COM name resolves.
    struct Resolution
    {
        enum class Kind {
            NoName,       // not COM1..COM255
            Pinned,       // an entry of the ports folder
            Automatic,    // the family numbering
            Spare,        // a spare name of a displaced USB node
            Unassigned,   // COM177..COM255 with neither entry nor spare node
        };
        Kind kind = Kind::NoName;
        QString entry;       // Pinned: the entry's path
        QString via;         // Pinned: where the entry links to, as an
                             // absolute path (empty for an entry that is no
                             // link); Automatic and Spare: the node under the
                             // device folder
        QString node;        // the device node, links resolved; empty when absent
        QString missing;     // when node is empty: the first path of the chain
                             // that is not there (the entry itself for a loop)
        bool loop = false;   // node is empty because the links lead round in a circle
    };

    // n for "COMn" with n in 1..255 (any letter case, no sign, no leading
    // zero); 0 for anything else.
    static int comNumber(const QString &name);
    static QString comName(int number);

    // The folder that holds the entries.
    static QString linkFolder();
    // The device folder: /dev unless MORVANE_DEV_ROOT says otherwise.
    static QString devRoot();
    // Where udev keeps the links named after each USB adapter's identity.
    static QString byIdFolder();

    static Resolution resolve(const QString &comName);

    // The other paths that lead to the resolved node: the steps of the
    // name's own link chain (a pin's entry and the links it passes), and
    // the by-id and by-path links and the links at the top of the device
    // folder (aliases such as /dev/modem) that resolve to it. Serial
    // programs name their lock files after the path they were given.
    static QStringList otherPathsTo(const Resolution &resolution);

    // The device node that the name stands for, links resolved; empty when
    // the name is no COM name or maps to nothing that exists.
    static QString devicePath(const QString &comName);

    // The COM name under which the device node is reached: an entry that
    // leads to it (the lowest number when several), else its family number
    // unless an entry holds that number, else its spare name; empty when
    // there is none.
    static QString comNameFor(const QString &deviceNode);

    // Every entry with a COM name, in ascending COM number; for a number
    // written twice (COM5 and com5) the first in name order.
    static QList<Entry> entries();
    // The entries whose target exists, in ascending COM number.
    static QList<Link> explicitLinks();

    // The link in byIdFolder() that leads to the device node; empty when
    // there is none. The first in name order when several do.
    static QString byIdPath(const QString &deviceNode);

    // Where udev keeps the links named after the socket a USB adapter is
    // plugged into, and the one that leads to the device node.
    static QString byPathFolder();
    static QString byPathPath(const QString &deviceNode);
    // The kernel's device tree: /sys unless the device folder is moved.
    static QString sysRoot();

    // What the kernel tells of the USB adapter behind a tty node.
    struct UsbIdentity
    {
        bool known = false;       // the device tree describes a USB device
        QString ttyName;          // ttyUSB0
        QString vendorId;         // 1a86
        QString productId;        // 7523
        QString serial;           // empty when the adapter reports none
        QString interfaceNumber;  // 00
        QString portNumber;       // the port of a multi-port adapter; empty for ttyACM
        // Two adapters of the same make and serial number on the same
        // interface and port: udev gives them one by-id name.
        bool sameByIdAs(const UsbIdentity &other) const;
    };
    static UsbIdentity usbIdentity(const QString &deviceNode);

    // What a pin for the device node should lead to. An adapter's by-id name
    // holds only if no other adapter can take it over: one without a serial
    // number shares its name with every adapter of its make, and udev points
    // the name at whichever was plugged in last; so does a serial number
    // that another adapter plugged in now reports as well. Such an adapter
    // is pinned by the USB socket it is plugged into (its by-path name).
    struct PinTarget
    {
        enum class Basis {
            None,              // no link names the device
            Identity,          // its by-id name, unique
            SocketNoSerial,    // its by-path name: the adapter has no serial number
            SocketSharedSerial,// its by-path name: another adapter has the same serial number
        };
        Basis basis = Basis::None;
        QString target;        // the link to pin to; empty for None
    };
    static PinTarget pinTarget(const QString &deviceNode);

    // Whether this system lets the program pin a name to an adapter at all:
    // Windows gives the COM names itself.
    static bool pinsAdapters();

    // Pins COMn to target by writing the entry. Refuses (false, with the
    // reason in *why) when any entry for the number exists already: a
    // user's entry is never replaced.
    static bool pin(int number, const QString &target, QString *why = nullptr);

    // The folders whose changes can change what the name resolves to: the
    // ports folder, the device folder and the folder of every step of the
    // name's link chain. A folder that does not exist is replaced by its
    // nearest existing parent, which tells when it appears.
    static QStringList watchFolders(const QString &comName);

    // The fixed numbering alone, without looking at the file system.
    // automaticDeviceNode: "/dev/ttyUSB0" for 33, empty outside the table.
    // automaticComNumber: 33 for "/dev/ttyUSB0" or "ttyUSB0", 0 outside.
    // Both use the device folder in place of /dev when it is moved.
    static QString automaticDeviceNode(int number);
    static int automaticComNumber(const QString &deviceNode);
};
