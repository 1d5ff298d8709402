#include "serial/EnumDevices.h"

#include "platform/TPortDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QSerialPortInfo>

namespace {

QString hexByte(quint8 b)
{
    return QStringLiteral("%1").arg(uint(b), 2, 16, QLatin1Char('0')).toUpper();
}

quint32 littleEndian32(const QByteArray &d, int at)
{
    return quint32(quint8(d[at])) | quint32(quint8(d[at + 1])) << 8
        | quint32(quint8(d[at + 2])) << 16 | quint32(quint8(d[at + 3])) << 24;
}

// A sysfs attribute of a tty, as text (string property: up to the first zero
// byte, trailing newline dropped). Empty when it cannot be read.
QString ttyAttribute(const QString &ttyName, const QString &attribute)
{
    QFile f(QStringLiteral("/sys/class/tty/") + ttyName + QLatin1Char('/') + attribute);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return GetDeviceRegistryProperty(REG_SZ, f.read(4096)).trimmed();
}

// A legacy UART slot with no chip behind it: the kernel creates ttyS0..N
// whether or not the hardware exists, and reports such a port with UART
// type 0 (unknown).
bool isEmptyUartSlot(const QSerialPortInfo &info)
{
    const QString name = info.portName();
    if (!name.startsWith(QLatin1String("ttyS")))
        return false;
    const QString type = ttyAttribute(name, QStringLiteral("type"));
    if (!type.isEmpty())
        return type == QLatin1String("0");
    return info.description().isEmpty() && info.manufacturer().isEmpty()
        && !info.hasVendorIdentifier();
}

// Node names of the kinds of USB serial device.
bool isUsbName(const QString &name)
{
    return name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM"))
        || name.startsWith(QLatin1String("ttyXRUSB"));
}

bool isUsb(const QSerialPortInfo &info)
{
    return info.hasVendorIdentifier() || isUsbName(info.portName());
}

// What a user recognises: maker and description where known, "USB" for any
// USB adapter (the port scan ranks those first), then the device node.
QString friendlyName(const QSerialPortInfo &info)
{
    QString text = info.description().trimmed();
    const QString maker = info.manufacturer().trimmed();
    if (!maker.isEmpty() && !text.contains(maker, Qt::CaseInsensitive))
        text = text.isEmpty() ? maker : maker + QLatin1Char(' ') + text;
    if (isUsb(info) && !text.contains(QLatin1String("USB"), Qt::CaseInsensitive))
        text = text.isEmpty() ? QStringLiteral("USB Serial Port")
                              : text + QStringLiteral(" USB Serial Port");
    if (text.isEmpty())
        text = QStringLiteral("Serial Port");
    return text + QStringLiteral(" (") + info.systemLocation() + QLatin1Char(')');
}

bool isPseudoTerminal(const QString &node)
{
    return node.startsWith(QLatin1String("/dev/pts/"));
}

// A port no system information describes: a link's target, or a node of
// the automatic numbering the serial library does not list.
QString plainFriendlyName(const QString &node)
{
    QString kind = QStringLiteral("Serial Port");
    if (TPortDirectory::automaticComNumber(node) > 0 && isUsbName(QFileInfo(node).fileName()))
        kind = QStringLiteral("USB Serial Port");
    else if (isPseudoTerminal(QFileInfo(node).canonicalFilePath()))
        kind = QStringLiteral("Pseudo-terminal");
    return kind + QStringLiteral(" (") + node + QLatin1Char(')');
}

QString plainProduct(const QString &node)
{
    return isPseudoTerminal(QFileInfo(node).canonicalFilePath()) ? QStringLiteral("Pseudo-terminal")
                                                                 : QString();
}

// The node as a user knows it: the name below the device folder.
QString shortNode(const QString &node)
{
    for (const QString &root : {TPortDirectory::devRoot(), QStringLiteral("/dev")}) {
        if (node.startsWith(root + QLatin1Char('/')))
            return node.mid(root.size() + 1);
    }
    return node;
}

} // namespace

std::vector<TPresentPort> PresentComPorts()
{
    QMap<int, TPresentPort> byNumber;   // ascending COM number
    const auto add = [&byNumber](int n, const QString &node, const QSerialPortInfo *info) {
        if (n <= 0 || byNumber.contains(n))
            return;
        TPresentPort port;
        port.number = n;
        port.node = node;
        port.product = info ? info->description().trimmed() : plainProduct(node);
        port.description = info ? friendlyName(*info) : plainFriendlyName(node);
        byNumber.insert(n, port);
    };

    QMap<QString, QSerialPortInfo> infoByNode;   // by node, links resolved
    QSet<QString> known;                         // every node the library lists
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        QString node = QFileInfo(info.systemLocation()).canonicalFilePath();
        if (node.isEmpty())
            node = info.systemLocation();
        known.insert(node);
        if (!isEmptyUartSlot(info))
            infoByNode.insert(node, info);
    }

    for (const TPortDirectory::Link &link : TPortDirectory::explicitLinks()) {
        const auto it = infoByNode.constFind(link.target);
        add(link.number, link.target, it == infoByNode.cend() ? nullptr : &*it);
    }
    // A device that an entry names is listed under the entry's name; one
    // whose family number an entry holds, under its spare name if it has one.
    for (auto it = infoByNode.cbegin(); it != infoByNode.cend(); ++it)
        add(TPortDirectory::comNumber(TPortDirectory::comNameFor(it->systemLocation())),
            it->systemLocation(), &*it);
    // Nodes of the numbering that the library does not list (it lists what
    // the kernel reports; the device folder may hold more, and tests put
    // links there).
    const QDir devices(TPortDirectory::devRoot());
    for (const QString &name : devices.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString node = devices.filePath(name);
        if (TPortDirectory::automaticComNumber(node) == 0)
            continue;
        const QString target = QFileInfo(node).canonicalFilePath();
        if (target.isEmpty() || known.contains(target))
            continue;
        add(TPortDirectory::comNumber(TPortDirectory::comNameFor(node)), node, nullptr);
    }

    std::vector<TPresentPort> ports;
    ports.reserve(size_t(byNumber.size()));
    for (const TPresentPort &port : std::as_const(byNumber))
        ports.push_back(port);
    return ports;
}

std::unique_ptr<QStringList> EnumComPorts()
{
    auto lines = std::make_unique<QStringList>();
    try {
        for (const TPresentPort &port : PresentComPorts())
            lines->append(TPortDirectory::comName(port.number) + QLatin1Char('=') + port.description);
    } catch (...) {
        // Ends quietly with what was collected.
    }
    return lines;
}

QString PortItemText(int number, const TPresentPort *port, bool pinned)
{
    const QString name = TPortDirectory::comName(number);
    if (port) {
        QString text = name + QStringLiteral(" \u2013 ") + shortNode(port->node);
        if (!port->product.isEmpty())
            text += QStringLiteral(", ") + port->product;
        return text;
    }
    if (pinned)
        return name + QStringLiteral(" \u2013 not connected");
    return name;
}

QString GetDeviceRegistryProperty(std::uint32_t regType, const QByteArray &data, bool isBusTypeGuid)
{
    switch (regType) {
    case REG_DWORD:
        if (data.size() < 4)
            return QString();
        return QString::number(littleEndian32(data, 0));
    case REG_DWORD_BIG_ENDIAN:
        if (data.size() < 4)
            return QString();
        return QString::number(quint32(quint8(data[3])) | quint32(quint8(data[2])) << 8
                               | quint32(quint8(data[1])) << 16 | quint32(quint8(data[0])) << 24);
    case REG_BINARY:
        if (isBusTypeGuid) {
            if (data.size() < 16)
                return QString();
            // Data1 is 32 bits, Data2 and Data3 16 bits, all little-endian;
            // the last 8 bytes are written in order.
            QString guid = QStringLiteral("{%1-").arg(littleEndian32(data, 0), 8, 16, QLatin1Char('0'));
            guid += hexByte(quint8(data[5])) + hexByte(quint8(data[4])) + QLatin1Char('-');
            guid += hexByte(quint8(data[7])) + hexByte(quint8(data[6])) + QLatin1Char('-');
            guid += hexByte(quint8(data[8])) + hexByte(quint8(data[9])) + QLatin1Char('-');
            for (int i = 10; i < 16; ++i)
                guid += hexByte(quint8(data[i]));
            return guid.toUpper() + QLatin1Char('}');
        } else {
            QString hex;
            hex.reserve(data.size() * 2);
            for (const char c : data)
                hex += hexByte(quint8(c));
            return hex;
        }
    default: {
        const qsizetype end = data.indexOf('\0');
        return QString::fromLocal8Bit(end < 0 ? data : data.left(end));
    }
    }
}
