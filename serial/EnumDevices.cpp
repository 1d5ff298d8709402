/*
 * Turns the present serial ports and raw device properties into text for lists and dialogs. Port
 * names come from TPortDirectory, so the list lines and the dialog items name the same COM number
 * alike. The property decoder works on the raw bytes alone and answers data too short for its type
 * with an empty string. Nothing here keeps state between calls.
 */
#include "serial/EnumDevices.h"

#include "platform/TPortDirectory.h"

namespace {

QString hexByte(quint8 b)
{
    return QStringLiteral("%1").arg(uint(b), 2, 16, QLatin1Char('0')).toUpper();
}

// The caller must have checked that four bytes exist from at on. Each byte goes through quint8
// first, since a signed char of 0x80 or more would spread its sign bit over the higher bytes.
// Bytes 01 02 00 00 give 513.
quint32 littleEndian32(const QByteArray &d, int at)
{
    return quint32(quint8(d[at])) | quint32(quint8(d[at + 1])) << 8
        | quint32(quint8(d[at + 2])) << 16 | quint32(quint8(d[at + 3])) << 24;
}

// The node as a user knows it: the name below the device folder.
QString shortNode(const QString &node)
{
    // The slash is part of the match, so "/devices/x" is not cut. "/dev/ttyUSB0" becomes
    // "ttyUSB0"; a node under neither root is shown whole.
    for (const QString &root : {TPortDirectory::devRoot(), QStringLiteral("/dev")}) {
        if (node.startsWith(root + QLatin1Char('/')))
            return node.mid(root.size() + 1);
    }
    return node;
}

} // namespace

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
    // A present port wins over pinned: the "not connected" text is reached only with port null.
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
            // Bytes 00 to 0F in order give {03020100-0504-0706-0809-0A0B0C0D0E0F}.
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
        // Types without a case of their own end here too, so of a list of strings only the first
        // is returned. Data without a zero byte is taken whole.
        const qsizetype end = data.indexOf('\0');
        return QString::fromLocal8Bit(end < 0 ? data : data.left(end));
    }
    }
}
