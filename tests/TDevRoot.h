#pragma once

// A device folder of the test's own, in place of /dev for the port
// directory (MORVANE_DEV_ROOT) for as long as it lives, with a stand-in of
// the kernel's device tree (/sys) beside it. It holds what udev would make
// for USB serial adapters: nodes such as ttyUSB0 (here links to a real
// character device, a pseudo-terminal for instance) and the links of
// serial/by-id and serial/by-path, relative as udev writes them.
// Unplugging removes the links the way udev does, the by-id folder with the
// last one.
//
// plugUsb() also describes the adapter in the device tree, the way the
// kernel does (idVendor, idProduct, serial when it has one, the interface
// and port numbers), and names its by-id link as udev does: from the make,
// the model and the serial number, so that two adapters without a serial
// number (or with the same one) get the same name. udev points such a name
// at the adapter plugged in last, and at the other when that one goes.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

// A USB serial adapter as the kernel and udev see it. The defaults are a
// CH340 board, which has no serial number.
struct TUsbAdapter
{
    QString vendorId = QStringLiteral("1a86");
    QString productId = QStringLiteral("7523");
    QString maker = QStringLiteral("1a86");
    QString model = QStringLiteral("USB_Serial");
    QString serial;                         // empty: none
    QString socket = QStringLiteral("2");   // the hub port chain: "2", "1.4"

    static TUsbAdapter withSerial(const QString &serial)
    {
        TUsbAdapter a;
        a.vendorId = QStringLiteral("0403");
        a.productId = QStringLiteral("6001");
        a.maker = QStringLiteral("FTDI");
        a.model = QStringLiteral("FT232R_USB_UART");
        a.serial = serial;
        return a;
    }
    TUsbAdapter inSocket(const QString &s) const
    {
        TUsbAdapter a = *this;
        a.socket = s;
        return a;
    }
};

class TDevRoot
{
public:
    TDevRoot()
        : m_previous(qgetenv("MORVANE_DEV_ROOT"))
    {
        QDir().mkpath(path());
        QDir().mkpath(sysPath());
        qputenv("MORVANE_DEV_ROOT", QFile::encodeName(path()));
    }
    ~TDevRoot()
    {
        if (m_previous.isEmpty())
            qunsetenv("MORVANE_DEV_ROOT");
        else
            qputenv("MORVANE_DEV_ROOT", m_previous);
    }
    TDevRoot(const TDevRoot &) = delete;
    TDevRoot &operator=(const TDevRoot &) = delete;

    QString path() const { return m_dir.path() + QStringLiteral("/dev"); }
    QString sysPath() const { return m_dir.path() + QStringLiteral("/sys"); }
    QString node(const QString &name) const { return path() + QLatin1Char('/') + name; }
    QString byIdFolder() const { return path() + QStringLiteral("/serial/by-id"); }
    QString byId(const QString &id) const { return byIdFolder() + QLatin1Char('/') + id; }
    QString byPathFolder() const { return path() + QStringLiteral("/serial/by-path"); }
    QString byPath(const QString &name) const { return byPathFolder() + QLatin1Char('/') + name; }

    // Plugs an adapter: the node `name` (ttyUSB0) standing for the device
    // `target`, and, when id is given, its by-id link to the node.
    bool plug(const QString &name, const QString &target, const QString &id = QString()) const
    {
        QFile::remove(node(name));
        if (!QFile::link(target, node(name)))
            return false;
        if (id.isEmpty())
            return true;
        return linkTo(byIdFolder(), id, name);
    }

    // Pulls it: the by-id link, then the node; an empty by-id folder goes too.
    void unplug(const QString &name, const QString &id = QString()) const
    {
        if (!id.isEmpty())
            QFile::remove(byId(id));
        QFile::remove(node(name));
        removeIfEmpty();
    }

    // The by-id and by-path names udev gives the adapter on that node.
    static QString byIdName(const TUsbAdapter &a, const QString &name)
    {
        QString id = QStringLiteral("usb-") + a.maker + QLatin1Char('_') + a.model;
        if (!a.serial.isEmpty())
            id += QLatin1Char('_') + a.serial;
        return id + QStringLiteral("-if00") + (isUsbSerial(name) ? QStringLiteral("-port0") : QString());
    }
    static QString byPathName(const TUsbAdapter &a, const QString &name)
    {
        return QStringLiteral("pci-0000:00:14.0-usb-0:") + a.socket + QStringLiteral(":1.0")
            + (isUsbSerial(name) ? QStringLiteral("-port0") : QString());
    }

    // Plugs a USB adapter on the node `name` standing for `target`: the
    // node, its by-id and by-path links, and its description in the device
    // tree.
    bool plugUsb(const QString &name, const QString &target, const TUsbAdapter &a)
    {
        if (!plug(name, target))
            return false;
        const QString usbDevice = sysPath() + QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-") + a.socket;
        const QString interface = usbDevice + QStringLiteral("/1-") + a.socket + QStringLiteral(":1.0");
        const QString port = isUsbSerial(name) ? interface + QLatin1Char('/') + name : interface;
        if (!QDir().mkpath(port) || !QDir().mkpath(sysPath() + QStringLiteral("/class/tty/") + name))
            return false;
        bool ok = write(usbDevice, "idVendor", a.vendorId) && write(usbDevice, "idProduct", a.productId)
            && write(interface, "bInterfaceNumber", QStringLiteral("00"));
        if (!a.serial.isEmpty())
            ok = ok && write(usbDevice, "serial", a.serial);
        if (isUsbSerial(name))
            ok = ok && write(port, "port_number", QStringLiteral("0"));
        const QString deviceLink = sysPath() + QStringLiteral("/class/tty/") + name + QStringLiteral("/device");
        QFile::remove(deviceLink);
        ok = ok && QFile::link(port, deviceLink);
        m_plugged.insert(name, a);
        return ok && linkTo(byIdFolder(), byIdName(a, name), name)
            && linkTo(byPathFolder(), byPathName(a, name), name);
    }

    // Pulls it. A by-id name that another adapter plugged in claims as well
    // goes over to that one, as udev does.
    void unplugUsb(const QString &name)
    {
        const auto it = m_plugged.constFind(name);
        if (it == m_plugged.cend())
            return;
        const TUsbAdapter a = *it;
        m_plugged.remove(name);
        const QString id = byIdName(a, name);
        QFile::remove(byPath(byPathName(a, name)));
        if (QFile::symLinkTarget(byId(id)) == node(name)) {
            QFile::remove(byId(id));
            for (auto other = m_plugged.cbegin(); other != m_plugged.cend(); ++other) {
                if (byIdName(*other, other.key()) == id) {
                    linkTo(byIdFolder(), id, other.key());
                    break;
                }
            }
        }
        QDir(sysPath() + QStringLiteral("/class/tty/") + name).removeRecursively();
        QDir(sysPath() + QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-") + a.socket).removeRecursively();
        QFile::remove(node(name));
        removeIfEmpty();
    }

private:
    static bool isUsbSerial(const QString &name) { return name.startsWith(QLatin1String("ttyUSB")); }

    bool linkTo(const QString &folder, const QString &linkName, const QString &nodeName) const
    {
        QDir().mkpath(folder);
        QFile::remove(folder + QLatin1Char('/') + linkName);
        return QFile::link(QStringLiteral("../../") + nodeName, folder + QLatin1Char('/') + linkName);
    }

    static bool write(const QString &folder, const char *attribute, const QString &value)
    {
        QFile f(folder + QLatin1Char('/') + QLatin1String(attribute));
        return f.open(QIODevice::WriteOnly) && f.write(value.toUtf8() + '\n') > 0;
    }

    void removeIfEmpty() const
    {
        for (const QString &folder : {byIdFolder(), byPathFolder()}) {
            QDir dir(folder);
            if (dir.exists() && dir.isEmpty())
                dir.rmdir(folder);
        }
        QDir().rmdir(path() + QStringLiteral("/serial"));   // only when empty
    }

    QTemporaryDir m_dir;
    QByteArray m_previous;
    QMap<QString, TUsbAdapter> m_plugged;   // by node name
};
