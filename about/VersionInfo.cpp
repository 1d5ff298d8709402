/*
 * Finds a version record in a file's bytes, or in the copy linked into this program, and turns it
 * into a TFileVersionInfo. findRecord looks for the marker and hands each hit to parseRecord,
 * which splits the text into a table of paths and values. fillFromRecord then reads the strings
 * under the translation's block and decodes the fixed numbers. A step that fails leaves the fields
 * it would have filled at their defaults.
 */
#include "about/VersionInfo.h"

#include <QFile>
#include <QHash>
#include <QMimeDatabase>

#include <algorithm>
#include <cstring>

extern "C" const char MorvaneVersionRecord[];

namespace {

// A version record in a file: the marker, a line feed, then lines
// "block path=value" ending with a zero byte. The paths are those of a
// version resource: "\VarFileInfo\Translation" (language and code page as
// eight hexadecimal digits), "\StringFileInfo\<language><code page>\<key>",
// and "\" for the fixed information (mask, flags, type, subtype in hex).
using TRecord = QHash<QByteArray, QByteArray>;

constexpr qsizetype MaxRecordSize = 64 * 1024;

// from is the first byte after the marker. On failure record may hold some of the lines, so it
// counts only when the result is true.
bool parseRecord(const QByteArray &data, qsizetype from, TRecord &record)
{
    qsizetype end = data.indexOf('\0', from);
    // A marker with no zero byte within 65536 bytes after it is refused before any text is copied.
    if (end < 0 || end - from > MaxRecordSize)
        return false;
    const QByteArray body = data.mid(from, end - from);
    if (!body.startsWith('\n') || !body.endsWith('\n'))
        return false;
    record.clear();
    for (const QByteArray &line : body.mid(1, body.size() - 2).split('\n')) {
        // Only the first '=' separates, so a value may contain more of them. The path "\" alone
        // gives eq = 1 and passes; a repeated path keeps its last value.
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0 || !line.startsWith('\\'))
            return false;
        record.insert(line.left(eq), line.mid(eq + 1));
    }
    return record.contains("\\VarFileInfo\\Translation");
}

bool findRecord(const QByteArray &data, TRecord &record)
{
    const QByteArray marker = VersionRecordMarker();
    // After a hit that does not parse, the search resumes one byte further on, so a stray marker
    // cannot hide a later record.
    for (qsizetype at = data.indexOf(marker); at >= 0; at = data.indexOf(marker, at + 1))
        if (parseRecord(data, at + marker.size(), record))
            return true;
    return false;
}

bool parseFixedInfo(const QByteArray &text, TFixedFileInfo &info)
{
    // A doubled space yields an empty fifth part and the text is refused. info is written only
    // once all four numbers have parsed.
    const QList<QByteArray> parts = text.split(' ');
    if (parts.size() != 4)
        return false;
    quint32 values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).toUInt(&ok, 16);
        if (!ok)
            return false;
    }
    info = TFixedFileInfo{values[0], values[1], values[2], values[3]};
    return true;
}

void fillFromRecord(const TRecord &record, TFileVersionInfo &info);

} // namespace

QByteArray VersionRecordMarker()
{
    QByteArray name("DROCER-NOISREV-ENAVROM");
    std::reverse(name.begin(), name.end());
    return '\x7f' + name + '\x7f';
}

QByteArray EmbeddedVersionRecord()
{
    return QByteArray(MorvaneVersionRecord, qsizetype(std::strlen(MorvaneVersionRecord)));
}

TFileVersionInfo ReadVersionInfo(const QString &path)
{
    TFileVersionInfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return info;
    info.TypeName = QMimeDatabase().mimeTypeForFile(path).comment().left(80);

    QByteArray data;
    // The mapped bytes are not copied, so data must not outlive file; the entries in record are
    // copies of their own.
    if (uchar *mapped = file.map(0, file.size()))
        data = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), file.size());
    else
        data = file.readAll();
    TRecord record;
    if (findRecord(data, record))
        fillFromRecord(record, info);
    return info;
}

TFileVersionInfo EmbeddedVersionInfo()
{
    TFileVersionInfo info;
    TRecord record;
    // The record as it sits in the executable: with its closing zero byte.
    if (findRecord(EmbeddedVersionRecord() + '\0', record))
        fillFromRecord(record, info);
    return info;
}

namespace {

void fillFromRecord(const TRecord &record, TFileVersionInfo &info)
{
    // The first translation entry names the string block to read.
    bool ok = false;
    // "040904E4" gives language 0409 and codePage 04E4. Text that is not a 32-bit hexadecimal
    // number clears ok, and the strings below all stay empty.
    const quint32 translation = record.value("\\VarFileInfo\\Translation").toUInt(&ok, 16);
    const quint32 language = translation >> 16;
    const quint32 codePage = translation & 0xFFFF;
    const auto value = [&](const char *key) {
        // Rebuilt in upper case with leading zeros; the lookup is case-sensitive, so the record's
        // block paths must be spelled that way.
        const QString block = QStringLiteral("%1%2")
                                  .arg(language, 4, 16, QLatin1Char('0'))
                                  .arg(codePage, 4, 16, QLatin1Char('0'))
                                  .toUpper();
        const QByteArray blockPath = "\\StringFileInfo\\" + block.toLatin1() + '\\' + key;
        return ok ? QString::fromUtf8(record.value(blockPath)) : QString();
    };
    info.CompanyName = value("CompanyName");
    info.FileDescription = value("FileDescription");
    info.FileVersion = value("FileVersion");
    info.InternalName = value("InternalName");
    info.LegalCopyright = value("LegalCopyRight");
    info.LegalTrademarks = value("LegalTradeMarks");
    info.OriginalFilename = value("OriginalFileName");
    info.ProductName = value("ProductName");
    info.ProductVersion = value("ProductVersion");
    info.Comments = value("Comments");
    info.SpecialBuild = value("SpecialBuild");
    info.PrivateBuild = value("PrivateBuild");

    TFixedFileInfo fixed;
    if (parseFixedInfo(record.value("\\"), fixed)) {
        // A flag counts only when the mask has its bit too: mask 3D with flags 03 sets IsDebug but
        // not IsPreRelease, as 3D lacks bit 2.
        const auto flag = [&](quint32 bit) { return (fixed.FileFlagsMask & fixed.FileFlags & bit) != 0; };
        info.IsDebug = flag(1);
        info.IsPreRelease = flag(2);
        info.IsPatched = flag(4);
        info.IsPrivateBuild = flag(8);
        info.IsInfoInferred = flag(16);
        info.IsSpecialBuild = flag(32);
        info.FileTypeText = DescribeFileType(fixed);
    }
}

} // namespace

QString DescribeFileType(const TFixedFileInfo &info)
{
    switch (info.FileType) {
    case 0: return QStringLiteral("Unknown");
    case 1: return QStringLiteral("Application");
    case 2: return QStringLiteral("DLL");
    case 3: {
        static const char *const drivers[] = {
            "Unknown Driver", "Printer Driver", "Keyboard Driver", "Language Driver",
            "Display Driver", "Mouse Driver", "Network Driver", "System Driver",
            "InstallableDriver", "Sound Driver", "Communications Driver"};
        // The subtype is the table index: 1 gives "Printer Driver", while 11 is past the last
        // entry and gives an empty text.
        return info.FileSubtype < std::size(drivers) ? QString::fromLatin1(drivers[info.FileSubtype])
                                                     : QString();
    }
    case 4: {
        static const char *const fonts[] = {"Unknown Font", "Raster Font", "Vector Font",
                                            "Truetype Font"};
        return info.FileSubtype < std::size(fonts) ? QString::fromLatin1(fonts[info.FileSubtype])
                                                   : QString();
    }
    case 5:
        // The subtype is padded to eight digits: hexadecimal 2A appears as 0000002A.
        return QStringLiteral("Virtual Defice Identifier = ")
               + QStringLiteral("%1").arg(info.FileSubtype, 8, 16, QLatin1Char('0')).toUpper();
    case 7: return QStringLiteral("Static-link Library");
    default: return QString();
    }
}
