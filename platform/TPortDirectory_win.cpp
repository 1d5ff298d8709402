#include "platform/TPortDirectory.h"

// Windows names its serial ports itself: COMn is the device \\.\COMn, given
// by the port's driver (or, under Wine, a link in the prefix's dosdevices
// folder). There is nothing to pin and no folder to watch; every COM name
// resolves to its device name, present or not.

namespace {

constexpr int MaxPort = 255;

// Decimal digits with no sign and no leading zero; -1 otherwise.
int parseIndex(QStringView digits)
{
    if (digits.isEmpty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == u'0'))
        return -1;
    int value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

const QString DeviceNamespace = QStringLiteral("\\\\.\\");

} // namespace

int TPortDirectory::comNumber(const QString &name)
{
    if (name.size() < 4 || !name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return 0;
    const int n = parseIndex(QStringView(name).mid(3));
    return n >= 1 && n <= MaxPort ? n : 0;
}

QString TPortDirectory::comName(int number)
{
    return QStringLiteral("COM") + QString::number(number);
}

QString TPortDirectory::linkFolder()
{
    return QString();
}

QString TPortDirectory::devRoot()
{
    return QStringLiteral("\\\\.");
}

QString TPortDirectory::byIdFolder()
{
    return QString();
}

QString TPortDirectory::byPathFolder()
{
    return QString();
}

QString TPortDirectory::sysRoot()
{
    return QString();
}

TPortDirectory::Resolution TPortDirectory::resolve(const QString &comName)
{
    Resolution r;
    const int n = comNumber(comName);
    if (n == 0)
        return r;
    r.kind = Resolution::Kind::Automatic;
    r.via = automaticDeviceNode(n);
    r.node = r.via;
    return r;
}

// Other names of the device (\\.\GLOBALROOT\Device\Serial0, a second DOS
// name) need no looking into: there are no lock files to find under them,
// and the system's exclusive open refuses the port under any name.
QStringList TPortDirectory::otherPathsTo(const Resolution &)
{
    return {};
}

QString TPortDirectory::devicePath(const QString &comName)
{
    return resolve(comName).node;
}

QString TPortDirectory::comNameFor(const QString &deviceNode)
{
    const int n = automaticComNumber(deviceNode);
    return n > 0 ? comName(n) : QString();
}

QList<TPortDirectory::Entry> TPortDirectory::entries()
{
    return {};
}

QList<TPortDirectory::Link> TPortDirectory::explicitLinks()
{
    return {};
}

QString TPortDirectory::byIdPath(const QString &)
{
    return QString();
}

QString TPortDirectory::byPathPath(const QString &)
{
    return QString();
}

TPortDirectory::UsbIdentity TPortDirectory::usbIdentity(const QString &)
{
    return {};
}

TPortDirectory::PinTarget TPortDirectory::pinTarget(const QString &)
{
    return {};
}

bool TPortDirectory::pinsAdapters()
{
    return false;
}

bool TPortDirectory::pin(int, const QString &, QString *why)
{
    if (why)
        *why = QStringLiteral("Windows gives the COM names; Device Manager changes them");
    return false;
}

QStringList TPortDirectory::watchFolders(const QString &)
{
    return {};
}

QString TPortDirectory::automaticDeviceNode(int number)
{
    return number >= 1 && number <= MaxPort ? DeviceNamespace + comName(number) : QString();
}

int TPortDirectory::automaticComNumber(const QString &deviceNode)
{
    const QString name = deviceNode.startsWith(DeviceNamespace) ? deviceNode.mid(DeviceNamespace.size())
                                                                 : deviceNode;
    return comNumber(name);
}
