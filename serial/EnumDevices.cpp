#include "serial/EnumDevices.h"

#include "platform/TPortDirectory.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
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

bool isUsb(const QSerialPortInfo &info)
{
    const QString name = info.portName();
    return info.hasVendorIdentifier() || name.startsWith(QLatin1String("ttyUSB"))
        || name.startsWith(QLatin1String("ttyACM")) || name.startsWith(QLatin1String("ttyXRUSB"));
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

QString linkedFriendlyName(const QString &target)
{
    const QString kind = target.startsWith(QLatin1String("/dev/pts/"))
        ? QStringLiteral("Pseudo-terminal")
        : QStringLiteral("Serial Port");
    return kind + QStringLiteral(" (") + target + QLatin1Char(')');
}

} // namespace

std::unique_ptr<QStringList> EnumComPorts()
{
    auto lines = std::make_unique<QStringList>();
    QMap<int, QString> byNumber;   // ascending COM number
    try {
        const QList<TPortDirectory::Link> links = TPortDirectory::explicitLinks();
        QMap<QString, QString> friendlyByNode;

        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            if (isEmptyUartSlot(info))
                continue;
            QString node = QFileInfo(info.systemLocation()).canonicalFilePath();
            if (node.isEmpty())
                node = info.systemLocation();
            friendlyByNode.insert(node, friendlyName(info));
        }

        for (const TPortDirectory::Link &link : links) {
            const QString friendly = friendlyByNode.value(link.target);
            byNumber.insert(link.number,
                            friendly.isEmpty() ? linkedFriendlyName(link.target) : friendly);
        }
        for (auto it = friendlyByNode.cbegin(); it != friendlyByNode.cend(); ++it) {
            // A device that a link names is listed under the link's name;
            // one whose family number a link has taken is not reachable.
            bool linked = false;
            for (const TPortDirectory::Link &link : links)
                linked = linked || link.target == it.key();
            if (linked)
                continue;
            const int n = TPortDirectory::comNumber(TPortDirectory::comNameFor(it.key()));
            if (n > 0 && !byNumber.contains(n))
                byNumber.insert(n, it.value());
        }
    } catch (...) {
        // Ends quietly with what was collected.
    }
    for (auto it = byNumber.cbegin(); it != byNumber.cend(); ++it)
        lines->append(TPortDirectory::comName(it.key()) + QLatin1Char('=') + it.value());
    return lines;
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
