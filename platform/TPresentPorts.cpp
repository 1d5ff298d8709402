#include "platform/TPresentPorts.h"

#include "platform/TPortDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QSerialPortInfo>

namespace {

// A sysfs attribute of a tty, as text (string property: up to the first zero
// byte, trailing newline dropped). Empty when it cannot be read.
QString ttyAttribute(const QString &ttyName, const QString &attribute)
{
    QFile f(QStringLiteral("/sys/class/tty/") + ttyName + QLatin1Char('/') + attribute);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray text = f.read(4096);
    const qsizetype end = text.indexOf('\0');
    return QString::fromLocal8Bit(end < 0 ? text : text.left(end)).trimmed();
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
