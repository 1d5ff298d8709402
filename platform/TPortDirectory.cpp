/*
 * Maps COM names to Linux serial device nodes and back. A name is looked up first among the
 * entries of the user's link folder, then in the fixed number ranges of the driver families, then
 * among the spare numbers lent to USB nodes whose own number an entry holds. resolve goes from
 * name to node and comNameFor from node to name, both building on entries and spareNodes. Nothing
 * is kept between calls, so answers follow the folders as they are at that moment. pinTarget
 * chooses a lasting link to a device, and pin creates an entry from such a path.
 */
#include "platform/TPortDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <sys/stat.h>

namespace {

// One driver's run of consecutive COM numbers: the node with index i has number first + i, for i
// below count. ttyUSB5 is 33 + 5, so COM38.
struct Family
{
    const char *prefix;
    int first;   // COM number of index 0
    int count;
    bool usb;    // plugged and unplugged: may be given a spare name
};

// Fixed for good: changing a range would move users' ports to other names.
constexpr Family Families[] = {
    {"ttyS", 1, 32, false},
    {"ttyUSB", 33, 32, true},
    {"ttyACM", 65, 32, true},
    {"ttyAMA", 97, 16, false},
    {"ttyXRUSB", 113, 16, true},
    {"rfcomm", 129, 16, false},
    {"ttyTHS", 145, 16, false},
    {"ttymxc", 161, 16, false},
};

constexpr int MaxPort = 255;
// The last family range ends at 161 + 16 - 1 = 176, so a spare number never meets an automatic
// one.
constexpr int FirstSparePort = 177;
// Longer chains are taken for loops.
constexpr int MaxLinkHops = 40;

// Decimal digits with no sign and no leading zero; -1 otherwise.
int parseIndex(QStringView digits)
{
    // Three digits keep the value at 999 or less, so the sum below cannot overflow. Refusing
    // leading zeros leaves each number a single spelling: COM07 does not stand for COM7.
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

// The family entry and index of a node name (no folder), or nullptr.
const Family *familyOf(QStringView name, int *index)
{
    for (const Family &f : Families) {
        const QLatin1String prefix(f.prefix);
        // Exact case: device nodes are case sensitive, and the longer
        // prefixes (ttyUSB) are not mistaken for ttyS because the rest
        // must be digits.
        if (!name.startsWith(prefix))
            continue;
        const int i = parseIndex(name.mid(prefix.size()));
        // ttyS40 has a known prefix but lies beyond the 32 numbers of its family, so it gets none
        // rather than running into the ttyUSB range.
        if (i >= 0 && i < f.count) {
            *index = i;
            return &f;
        }
    }
    return nullptr;
}

// stat follows links, so a link to a device passes as well; a path that cannot be examined does
// not.
bool isCharDevice(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The first path of a link chain that does not exist; empty when the chain
// ends in something that exists; the start itself for a loop, with *loop set.
QString firstMissing(const QString &start, bool *loop = nullptr)
{
    if (loop)
        *loop = false;
    // Goes link by link because a resolved path does not tell where a chain broke. If an entry
    // leads to a by-id link that went away with its adapter, the result is the by-id path, not the
    // entry.
    QString path = start;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        const QFileInfo info(path);
        if (!info.isSymLink())
            return info.exists() ? QString() : path;
        // Qt gives the target as an absolute path, also for a relative link, so the next round can
        // examine it directly.
        path = info.symLinkTarget();
        if (path.isEmpty())
            return start;
    }
    if (loop)
        *loop = true;
    return start;
}

// The steps of a link chain, from start to its end or to the first step
// that is missing.
QStringList chainOf(const QString &start)
{
    QStringList steps;
    QString path = start;
    // A missing step is no link, so it is still added before the loop ends. A path already listed
    // means a circle and stops the walk without being repeated.
    for (int hop = 0; hop < MaxLinkHops && !path.isEmpty() && !steps.contains(path); ++hop) {
        steps << path;
        const QFileInfo info(path);
        if (!info.isSymLink())
            break;
        path = info.symLinkTarget();
    }
    return steps;
}

// The nearest folder at or above the path that exists now, at worst the root. When /dev has no
// serial folder, /dev/serial/by-id gives /dev.
QString existingFolderOf(QString path)
{
    path = QDir::cleanPath(path);
    while (!QFileInfo(path).isDir()) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return QStringLiteral("/");
        path.truncate(slash);
    }
    return path;
}

// Empty when the path leads to nothing that exists; callers take the empty result as "not there".
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// The links in the folder that lead to the node, in name order. Links
// into /proc (/dev/stdin, /dev/fd) are no names of a device.
QStringList linksLeadingTo(const QString &folderPath, const QString &deviceNode)
{
    const QString target = canonical(deviceNode);
    // Without this return a missing node would match links that dangle, since both sides would be
    // empty.
    if (target.isEmpty())
        return {};
    QStringList found;
    const QDir folder(folderPath);
    const QFileInfoList links = folder.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                                     QDir::Name);
    for (const QFileInfo &link : links) {
        if (link.isSymLink() && !link.symLinkTarget().startsWith(QLatin1String("/proc/"))
            && link.canonicalFilePath() == target)
            found << link.filePath();
    }
    return found;
}

// The link in the folder that leads to the node; the first in name order.
QString linkLeadingTo(const QString &folderPath, const QString &deviceNode)
{
    const QStringList links = linksLeadingTo(folderPath, deviceNode);
    return links.isEmpty() ? QString() : links.front();
}

bool isUsbTtyName(const QString &name)
{
    int index = 0;
    const Family *f = familyOf(name, &index);
    return f && f->usb;
}

// The node's name in the kernel's tty class: its name under the device
// folder (ttyUSB0), also when it is reached through another path.
QString kernelTtyName(const QString &deviceNode)
{
    const QString root = TPortDirectory::devRoot() + QLatin1Char('/');
    // A slash in the rest means a deeper path such as serial/by-id/x, whose last part is no tty
    // name.
    if (deviceNode.startsWith(root) && !deviceNode.mid(root.size()).contains(QLatin1Char('/')))
        return deviceNode.mid(root.size());
    // Reached by another path: look for the family node under the device folder that resolves to
    // the same place. If there is none, the file name of the resolved target has to serve.
    const QString target = canonical(deviceNode);
    const QStringList names = QDir(TPortDirectory::devRoot())
                                  .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        int index = 0;
        if (familyOf(name, &index) && !target.isEmpty() && canonical(root + name) == target)
            return name;
    }
    return QFileInfo(target.isEmpty() ? deviceNode : target).fileName();
}

// An absent attribute and a blank one both give an empty string; present tells them apart. At most
// 256 bytes are read.
QString readAttribute(const QString &folder, const char *name, bool *present = nullptr)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    const bool open = file.open(QIODevice::ReadOnly);
    if (present)
        *present = open;
    return open ? QString::fromUtf8(file.read(256)).trimmed() : QString();
}

TPortDirectory::UsbIdentity identityOfTty(const QString &ttyName)
{
    TPortDirectory::UsbIdentity id;
    id.ttyName = ttyName;
    // class/tty/ttyUSB0/device leads to the USB serial port (ttyUSB) or the
    // interface (ttyACM); the USB device is a step or two above.
    QString folder = canonical(TPortDirectory::sysRoot() + QStringLiteral("/class/tty/") + ttyName
                               + QStringLiteral("/device"));
    // For ttyUSB0 the walk goes from the serial port (port_number) to the interface
    // (bInterfaceNumber) to the device (idVendor); ttyACM starts at the interface. If four folders
    // show no idVendor, known stays false, as for a port that is not USB.
    for (int up = 0; up < 4 && !folder.isEmpty() && folder != QLatin1String("/"); ++up) {
        bool present = false;
        if (id.portNumber.isEmpty()) {
            const QString port = readAttribute(folder, "port_number", &present);
            if (present)
                id.portNumber = port;
        }
        if (id.interfaceNumber.isEmpty()) {
            const QString number = readAttribute(folder, "bInterfaceNumber", &present);
            if (present)
                id.interfaceNumber = number;
        }
        const QString vendor = readAttribute(folder, "idVendor", &present);
        if (present) {
            id.known = true;
            id.vendorId = vendor;
            id.productId = readAttribute(folder, "idProduct");
            id.serial = readAttribute(folder, "serial");
            // Going on would reach the hub above, which has an idVendor of its own and would
            // replace the adapter's.
            break;
        }
        folder = QFileInfo(folder).path();
    }
    return id;
}

// A USB node under the device folder whose family number an entry holds,
// with the spare number it is reached by.
struct SpareNode
{
    int number = 0;
    QString node;        // under the device folder
    QString target;      // links resolved
};

// Each displaced node gets the lowest free number from 177 up, in the order of the automatic
// numbers. If an entry COM33 leads to some other device, ttyUSB0 becomes COM177, or COM178 when an
// entry holds 177 too. The numbers are worked out afresh each time and can shift as nodes and
// entries come and go.
QList<SpareNode> spareNodes(const QList<TPortDirectory::Entry> &entries)
{
    QSet<int> taken;
    QSet<QString> pinnedTargets;
    for (const TPortDirectory::Entry &e : entries) {
        taken.insert(e.number);
        if (!e.target.isEmpty())
            pinnedTargets.insert(e.target);
    }
    // Only an entry can displace a node, so without entries the device folder need not be read.
    if (taken.isEmpty())
        return {};

    struct Displaced
    {
        int automatic;
        QString node;
        QString target;
    };
    QList<Displaced> displaced;
    const QString root = TPortDirectory::devRoot();
    const QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        int index = 0;
        const Family *f = familyOf(name, &index);
        if (!f || !f->usb || !taken.contains(f->first + index))
            continue;
        const QString node = root + QLatin1Char('/') + name;
        const QString target = canonical(node);
        // A node that some entry leads to is already reachable under that entry's number and needs
        // no spare.
        if (target.isEmpty() || pinnedTargets.contains(target) || !isCharDevice(target))
            continue;
        displaced.append({f->first + index, node, target});
    }
    // By name ttyUSB10 would come before ttyUSB2; by number the order of the spares follows the
    // index.
    std::sort(displaced.begin(), displaced.end(),
              [](const Displaced &a, const Displaced &b) { return a.automatic < b.automatic; });

    QList<SpareNode> spares;
    int number = FirstSparePort;
    for (const Displaced &d : std::as_const(displaced)) {
        while (number <= MaxPort && taken.contains(number))
            ++number;
        if (number > MaxPort)
            break;
        spares.append({number++, d.node, d.target});
    }
    return spares;
}

} // namespace

// Zero means "no COM name", which COM0 and COM256 give as well. Case does not matter: com7 gives
// 7.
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

// Unset and empty both mean /dev. Moving the device folder moves sysRoot with it.
QString TPortDirectory::devRoot()
{
    const QString moved = qEnvironmentVariable("MORVANE_DEV_ROOT");
    return moved.isEmpty() ? QStringLiteral("/dev") : QDir::cleanPath(moved);
}

QString TPortDirectory::byIdFolder()
{
    return devRoot() + QStringLiteral("/serial/by-id");
}

QList<TPortDirectory::Entry> TPortDirectory::entries()
{
    QList<Entry> found;
    const QDir folder(linkFolder());
    // QDir::System lists symbolic links whose target is missing as well.
    const QFileInfoList infos = folder.entryInfoList(
        QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : infos) {
        const int n = comNumber(info.fileName());
        if (n == 0)
            continue;
        Entry e;
        e.number = n;
        e.path = info.filePath();
        // exists() follows the link: false for a dangling or looping one
        // (whose canonical path Qt may still give as the link itself).
        if (QFileInfo::exists(e.path))
            e.target = info.canonicalFilePath();
        // An entry whose target is missing stays in the list with an empty target, because it
        // still holds its number.
        found.append(e);
    }
    // COM5 and com5 can both be in the folder. The stable sort keeps their name order, so which of
    // them survives below is always the same.
    std::stable_sort(found.begin(), found.end(),
                     [](const Entry &a, const Entry &b) { return a.number < b.number; });
    // One entry per number: the first in name order.
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Entry &a, const Entry &b) { return a.number == b.number; }),
                found.end());
    return found;
}

QList<TPortDirectory::Link> TPortDirectory::explicitLinks()
{
    QList<Link> links;
    for (const Entry &e : entries()) {
        // A file or node placed directly in the folder counts as an entry but not as a link, and a
        // dangling link has no target to report.
        if (!e.target.isEmpty() && QFileInfo(e.path).isSymLink())
            links.append({e.number, e.target});
    }
    return links;
}

TPortDirectory::Resolution TPortDirectory::resolve(const QString &name)
{
    Resolution r;
    const int n = comNumber(name);
    if (n == 0)
        return r;

    const QList<Entry> all = entries();
    for (const Entry &e : all) {
        if (e.number != n)
            continue;
        // An entry settles the name even when its target is gone. A pinned COM33 therefore does
        // not fall back to ttyUSB0, possibly another device, while its adapter is unplugged.
        r.kind = Resolution::Kind::Pinned;
        r.entry = e.path;
        const QFileInfo info(e.path);
        if (info.isSymLink())
            r.via = info.symLinkTarget();
        r.node = e.target;
        if (r.node.isEmpty())
            r.missing = firstMissing(e.path, &r.loop);
        return r;
    }

    // Numbers 1 to 176 end here whether or not the node exists; when it does not, node stays empty
    // and missing names the path. Only 177 to 255 get as far as the spares.
    const QString automatic = automaticDeviceNode(n);
    if (!automatic.isEmpty()) {
        r.kind = Resolution::Kind::Automatic;
        r.via = automatic;
        r.node = canonical(automatic);
        if (r.node.isEmpty())
            r.missing = firstMissing(automatic, &r.loop);
        return r;
    }

    for (const SpareNode &s : spareNodes(all)) {
        if (s.number == n) {
            r.kind = Resolution::Kind::Spare;
            r.via = s.node;
            r.node = s.target;
            return r;
        }
    }
    r.kind = Resolution::Kind::Unassigned;
    return r;
}

QStringList TPortDirectory::otherPathsTo(const Resolution &r)
{
    if (r.node.isEmpty())
        return {};
    QStringList paths;
    const QString start = r.kind == Resolution::Kind::Pinned ? r.entry : r.via;
    if (!start.isEmpty())
        paths << chainOf(start);
    for (const QString &folder : {byIdFolder(), byPathFolder(), devRoot()})
        paths << linksLeadingTo(folder, r.node);
    // The chain usually ends in the node itself, which is not another path to it. A by-id link may
    // be both a step of the chain and a find in its folder, hence the second clean-up.
    paths.removeAll(r.node);
    paths.removeDuplicates();
    return paths;
}

QString TPortDirectory::devicePath(const QString &name)
{
    return resolve(name).node;
}

QString TPortDirectory::comNameFor(const QString &deviceNode)
{
    const QList<Entry> all = entries();
    QString target = canonical(deviceNode);
    // A node that is gone has no resolved path; with the path as given, its automatic name can
    // still be found below.
    if (target.isEmpty())
        target = deviceNode;
    // An entry wins over the node's own number. If several lead to the device, the lowest number
    // is given, as the list is sorted.
    for (const Entry &e : all) {
        if (e.target == target)
            return comName(e.number);
    }
    // Goes by the path as written, not by its target: a by-id link that no entry leads to has no
    // family name, so the result is empty.
    const int n = automaticComNumber(deviceNode);
    if (n == 0)
        return QString();
    const bool taken = std::any_of(all.cbegin(), all.cend(), [n](const Entry &e) { return e.number == n; });
    if (!taken)
        return comName(n);
    for (const SpareNode &s : spareNodes(all)) {
        if (s.target == target)
            return comName(s.number);
    }
    return QString();   // the number belongs to another device now
}

QString TPortDirectory::byIdPath(const QString &deviceNode)
{
    return linkLeadingTo(byIdFolder(), deviceNode);
}

QString TPortDirectory::byPathFolder()
{
    return devRoot() + QStringLiteral("/serial/by-path");
}

QString TPortDirectory::byPathPath(const QString &deviceNode)
{
    return linkLeadingTo(byPathFolder(), deviceNode);
}

QString TPortDirectory::sysRoot()
{
    if (qEnvironmentVariableIsEmpty("MORVANE_DEV_ROOT"))
        return QStringLiteral("/sys");
    // The two trees lie side by side: a device folder /tmp/t/dev gives /tmp/t/sys.
    return QDir::cleanPath(devRoot() + QStringLiteral("/../sys"));
}

// Interface and port number keep the lines of one multi-port adapter apart, which share vendor,
// product and serial. Two unknown identities never match.
bool TPortDirectory::UsbIdentity::sameByIdAs(const UsbIdentity &other) const
{
    return known && other.known && vendorId == other.vendorId && productId == other.productId
        && serial == other.serial && interfaceNumber == other.interfaceNumber
        && portNumber == other.portNumber;
}

TPortDirectory::UsbIdentity TPortDirectory::usbIdentity(const QString &deviceNode)
{
    return identityOfTty(kernelTtyName(deviceNode));
}

// Prefers a link named after the device, which holds in whatever socket it is plugged, to one
// named after the socket. The first needs a serial number that no other USB port present now
// shares: of two adapters with serial 0001, each gets its by-path link and the basis
// SocketSharedSerial. An empty result means that the link called for does not exist.
TPortDirectory::PinTarget TPortDirectory::pinTarget(const QString &deviceNode)
{
    using Basis = PinTarget::Basis;
    const QString byId = byIdPath(deviceNode);
    const UsbIdentity self = usbIdentity(deviceNode);
    if (!self.known)   // nothing to judge by: the name udev gave is all there is
        return byId.isEmpty() ? PinTarget() : PinTarget{Basis::Identity, byId};

    bool shared = false;
    // Without a serial number the socket decides in any case, so the other ports need not be
    // compared.
    if (!self.serial.isEmpty()) {
        const QStringList ttys = QDir(sysRoot() + QStringLiteral("/class/tty"))
                                     .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : ttys) {
            if (name != self.ttyName && isUsbTtyName(name) && identityOfTty(name).sameByIdAs(self)) {
                shared = true;
                break;
            }
        }
    }
    if (!self.serial.isEmpty() && !shared)
        return byId.isEmpty() ? PinTarget() : PinTarget{Basis::Identity, byId};
    const QString byPath = byPathPath(deviceNode);
    if (byPath.isEmpty())
        return PinTarget();
    return {shared ? Basis::SocketSharedSerial : Basis::SocketNoSerial, byPath};
}

bool TPortDirectory::pinsAdapters()
{
    return true;
}

// The link stores target as given, without resolving it or checking that it exists. Pass a lasting
// path such as the one from pinTarget: a link to ttyUSB0 follows whichever adapter gets that name
// next. why may be null and is written only on refusal.
bool TPortDirectory::pin(int number, const QString &target, QString *why)
{
    const auto refuse = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (number < 1 || number > MaxPort)
        return refuse(QStringLiteral("no COM number"));
    // Comparing numbers also catches an entry spelled com5 when COM5 is wanted, which the file
    // system would accept as a second name.
    for (const Entry &e : entries()) {
        if (e.number == number)
            return refuse(e.path + QStringLiteral(" exists already"));
    }
    const QString folder = linkFolder();
    if (!QDir().mkpath(folder))
        return refuse(QStringLiteral("cannot create ") + folder);
    QFile file(target);
    // QFile::link does not overwrite, so an entry that appeared since the check above makes this
    // fail instead of being replaced.
    if (!file.link(folder + QLatin1Char('/') + comName(number)))
        return refuse(file.errorString());
    return true;
}

// The folders in which a change can alter what the name leads to: the entries, the devices and the
// home of each link in the chain. A folder that is missing is stood in for by its nearest existing
// parent, so the list must be asked for again once something changes there.
QStringList TPortDirectory::watchFolders(const QString &name)
{
    QStringList folders{existingFolderOf(linkFolder()), existingFolderOf(devRoot())};
    const Resolution r = resolve(name);
    const QString start = r.kind == Resolution::Kind::Pinned ? r.entry : r.via;
    if (!start.isEmpty()) {
        for (const QString &step : chainOf(start))
            folders << existingFolderOf(QFileInfo(step).path());
    }
    folders.removeDuplicates();
    return folders;
}

// The reverse of automaticComNumber: 38 lies in 33 to 64 and gives ttyUSB with 38 - 33 = 5. The
// node need not exist.
QString TPortDirectory::automaticDeviceNode(int number)
{
    for (const Family &f : Families) {
        if (number >= f.first && number < f.first + f.count)
            return devRoot() + QLatin1Char('/') + QLatin1String(f.prefix) + QString::number(number - f.first);
    }
    return QString();
}

int TPortDirectory::automaticComNumber(const QString &deviceNode)
{
    QStringView name(deviceNode);
    const QString root = devRoot() + QLatin1Char('/');
    // A path under /dev is understood even when the device folder has been moved, and so is a bare
    // name like ttyUSB0.
    if (name.startsWith(root))
        name = name.mid(root.size());
    else if (name.startsWith(u"/dev/"))
        name = name.mid(5);
    int index = 0;
    const Family *f = familyOf(name, &index);
    return f ? f->first + index : 0;
}
