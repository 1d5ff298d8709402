#include "platform/TPortDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>

namespace {

struct Family
{
    const char *prefix;
    int first;   // COM number of index 0
    int count;
};

// Fixed for good: changing a range would move users' ports to other names.
constexpr Family Families[] = {
    {"ttyS", 1, 32},
    {"ttyUSB", 33, 32},
    {"ttyACM", 65, 32},
    {"ttyAMA", 97, 16},
    {"ttyXRUSB", 113, 16},
    {"rfcomm", 129, 16},
    {"ttyTHS", 145, 16},
    {"ttymxc", 161, 16},
};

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
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Nuvreth/ports");
}

QList<TPortDirectory::Link> TPortDirectory::explicitLinks()
{
    QList<Link> links;
    const QDir folder(linkFolder());
    // QDir::System lists symbolic links whose target is missing as well;
    // those are recognised below and skipped.
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const int n = comNumber(entry.fileName());
        if (n == 0 || !entry.isSymLink())
            continue;
        // exists() follows the link: false for a dangling or looping one
        // (whose canonical path Qt may still give as the link itself).
        if (!QFileInfo::exists(entry.filePath()))
            continue;
        const QString target = entry.canonicalFilePath();
        if (target.isEmpty())
            continue;
        links.append({n, target});
    }
    std::stable_sort(links.begin(), links.end(),
                     [](const Link &a, const Link &b) { return a.number < b.number; });
    return links;
}

QString TPortDirectory::devicePath(const QString &name)
{
    const int n = comNumber(name);
    if (n == 0)
        return QString();
    for (const Link &link : explicitLinks()) {
        if (link.number == n)
            return link.target;
    }
    const QString node = automaticDeviceNode(n);
    if (node.isEmpty())
        return QString();
    const QString target = QFileInfo(node).canonicalFilePath();
    return target;   // empty when the node is absent
}

QString TPortDirectory::comNameFor(const QString &deviceNode)
{
    const QList<Link> links = explicitLinks();
    QString canonical = QFileInfo(deviceNode).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = deviceNode;
    for (const Link &link : links) {
        if (link.target == canonical)
            return comName(link.number);
    }
    const int n = automaticComNumber(deviceNode);
    if (n == 0)
        return QString();
    for (const Link &link : links) {
        if (link.number == n)
            return QString();   // the number belongs to a link now
    }
    return comName(n);
}

QString TPortDirectory::automaticDeviceNode(int number)
{
    for (const Family &f : Families) {
        if (number >= f.first && number < f.first + f.count)
            return QStringLiteral("/dev/") + QLatin1String(f.prefix)
                + QString::number(number - f.first);
    }
    return QString();
}

int TPortDirectory::automaticComNumber(const QString &deviceNode)
{
    QStringView name(deviceNode);
    if (name.startsWith(u"/dev/"))
        name = name.mid(5);
    for (const Family &f : Families) {
        const QLatin1String prefix(f.prefix);
        // Exact case: device nodes are case sensitive, and the longer
        // prefixes (ttyUSB) are not mistaken for ttyS because the rest
        // must be digits.
        if (!name.startsWith(prefix))
            continue;
        const int index = parseIndex(name.mid(prefix.size()));
        if (index >= 0 && index < f.count)
            return f.first + index;
    }
    return 0;
}
