/*
 * Stores and fetches settings addressed by value paths, turning each path into a place that
 * TSettingsStore reads or writes. A call splits its path into key levels and a value name, joins
 * them with the current RegistryRoot and RegistryBase, and turns a store failure into
 * ERegistryError. Integers are a text layer over the same path. The two globals are consulted on
 * every call, so RegInit has to run before the first read or write.
 */
#include "settings/UtilsRegistry.h"

#include "platform/TSettingsStore.h"
#include "settings/ERegistryError.h"

#include <QStringList>

QString RegistryRoot = QStringLiteral("SOFTWARE");
QString RegistryBase;

namespace {

struct TValuePath
{
    QStringList keyParts;   // the key below the base, one entry per level
    QString name;           // the value name
};

// Empty parts are dropped, so leading, trailing and doubled backslashes add no level: "\TCP\\Sub\"
// gives TCP, Sub.
QStringList splitKey(const QString &path)
{
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('\\')))
        if (!part.isEmpty())
            parts.append(part);
    return parts;
}

// Splits a value path into the key below the base and the value name, the
// key path being built exactly as the registry would build it.
TValuePath splitValuePath(const QString &valuePath)
{
    // Without a backslash this is -1, which makes the key part empty and the whole path the value
    // name, placed directly in the base key.
    const int last = valuePath.lastIndexOf(QLatin1Char('\\'));
    const QString subKey = valuePath.left(last + 1);
    const QString base = NormalizeKeyPath(RegistryBase);
    const QString keyPath = NormalizeKeyPath(base + subKey);
    TValuePath result;
    // Both strings begin with the same normalized base, so cutting its length leaves the part
    // below it: base "A\B" and path "TCP\Port" give "A\B\TCP\", then "TCP\", then the single level
    // TCP.
    result.keyParts = splitKey(keyPath.mid(base.length()));
    result.name = valuePath.mid(last + 1);
    return result;
}

QString displayKey(const TValuePath &path)
{
    QString key = NormalizeKeyPath(RegistryBase);
    for (const QString &part : path.keyParts)
        key += part + QLatin1Char('\\');
    return key;
}

TSettingsStore::Place placeOf(const TValuePath &path)
{
    TSettingsStore::Place place;
    place.root = RegistryRoot;
    place.base = splitKey(NormalizeKeyPath(RegistryBase));
    place.key = path.keyParts;
    place.name = path.name;
    return place;
}

// Reads the value's text; false when the key or the value does not exist or
// its stored form cannot be decoded.
bool readValue(const QString &valuePath, QByteArray &value)
{
    const TValuePath path = splitValuePath(valuePath);
    QString error;
    // Only Failed throws; a missing value is an ordinary false, which lets callers fall back to
    // their default.
    const TSettingsStore::Outcome outcome = TSettingsStore::read(placeOf(path), value, &error);
    if (outcome == TSettingsStore::Outcome::Failed)
        throw ERegistryError(QStringLiteral("Cannot read the value \"%1\" of the key \"%2\": %3")
                                 .arg(path.name, displayKey(path), error)
                                 .toStdString());
    return outcome == TSettingsStore::Outcome::Found;
}

void writeValue(const QString &valuePath, const QByteArray &value)
{
    const TValuePath path = splitValuePath(valuePath);
    QString error;
    if (!TSettingsStore::write(placeOf(path), value, &error))
        throw ERegistryError(QStringLiteral("Cannot store the value \"%1\" in the key \"%2\": %3")
                                 .arg(path.name, displayKey(path), error)
                                 .toStdString());
}

// Plain decimal with an optional sign, nothing else; false when the text is
// not such a number or lies outside the 32-bit range.
bool parseInt(const QByteArray &text, qint32 &value)
{
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Rejects empty text and a lone sign.
    if (i == text.size())
        return false;
    qint64 magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + (c - '0');
        // Checked at each digit so that long input cannot overflow the 64-bit sum. The bound is
        // one above the largest qint32 because "-2147483648" is valid; the test after the loop
        // turns down the same digits without the minus.
        if (magnitude > qint64(2147483648LL))
            return false;
    }
    const qint64 signedValue = negative ? -magnitude : magnitude;
    if (signedValue > 2147483647LL)
        return false;
    value = qint32(signedValue);
    return true;
}

} // namespace

void RegInit(const QString &root, const QString &base)
{
    if (!root.isEmpty())
        RegistryRoot = root;
    if (!base.isEmpty())
        RegistryBase = base;
}

qint32 RegReadInt(const QString &valuePath, qint32 defaultValue)
{
    QByteArray text;
    qint32 value = 0;
    if (readValue(valuePath, text) && parseInt(text, value))
        return value;
    return defaultValue;
}

void RegWriteInt(const QString &valuePath, qint32 value)
{
    writeValue(valuePath, QByteArray::number(value));
}

QByteArray RegReadStr(const QString &valuePath, const QByteArray &defaultValue)
{
    // A value found with empty text is returned empty, not replaced by the default.
    QByteArray text;
    if (readValue(valuePath, text))
        return text;
    return defaultValue;
}

void RegWriteStr(const QString &valuePath, const QByteArray &value)
{
    writeValue(valuePath, value);
}

QString NormalizeKeyPath(const QString &path)
{
    const QString withSlash = path + QLatin1Char('\\');
    // Kept out of the collapsing, so a path starting with two backslashes keeps both. The appended
    // backslash guarantees this character exists even for an empty path.
    const QChar first = withSlash.at(0);
    QString rest = withSlash.mid(1);
    const QString pair = QStringLiteral("\\\\");
    // Removes one backslash at a time and searches again, so a run of three shrinks to two and
    // then one.
    for (int at = rest.indexOf(pair); at >= 0; at = rest.indexOf(pair))
        rest.remove(at, 1);
    return first + rest;
}

QString RegistryFilePath()
{
    return TSettingsStore::location(RegistryRoot, splitKey(NormalizeKeyPath(RegistryBase)));
}
