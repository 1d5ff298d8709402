/*
 * Keeps settings as text values under HKEY_CURRENT_USER, opening and closing the registry key
 * within each call. Root, base and key levels are joined into one path, which reading opens as it
 * is and writing creates where levels are missing. In a read, a key or value that is not found
 * counts as Missing, while other registry errors count as Failed and pass their text to the
 * caller.
 */
#include "platform/TSettingsStore.h"

#include "platform/TWinError.h"

#include <windows.h>

namespace {

// The key of a place, below HKEY_CURRENT_USER.
QString keyPath(const TSettingsStore::Place &place)
{
    QStringList levels{place.root};
    levels << place.base << place.key;
    return levels.join(QLatin1Char('\\'));
}

const wchar_t *wide(const QString &text)
{
    // The pointer belongs to the string passed in. A temporary such as keyPath(place) lives until
    // the end of the full expression, so the result may be used inside that call but not kept.
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// The registry's functions return their error instead of setting it.
void setError(QString *error, LONG status)
{
    if (error)
        *error = WinErrorText(DWORD(status));
}

} // namespace

QString TSettingsStore::location(const QString &root, const QStringList &base)
{
    QStringList levels{root};
    levels << base;
    return CurrentUserKeyText(levels.join(QLatin1Char('\\')));
}

// Values are read and written with the 8-bit (code page) functions: the
// stored text is the program's bytes as they are.
TSettingsStore::Outcome TSettingsStore::read(const Place &place, QByteArray &value, QString *error)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(keyPath(place)), 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        return Outcome::Missing;
    if (status != ERROR_SUCCESS) {
        setError(error, status);
        return Outcome::Failed;
    }
    const QByteArray name = place.name.toLocal8Bit();
    QByteArray data(256, '\0');
    DWORD type = 0;
    DWORD size = DWORD(data.size());
    status = RegQueryValueExA(key, name.constData(), nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size);
    // The size comes back as the bytes needed, so a 300-byte value fails with the 256-byte buffer
    // and is read again with 301. It loops because the value may grow between two calls.
    while (status == ERROR_MORE_DATA) {
        data.resize(qsizetype(size) + 1);
        size = DWORD(data.size());
        status = RegQueryValueExA(key, name.constData(), nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size);
    }
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND)
        return Outcome::Missing;
    if (status != ERROR_SUCCESS) {
        setError(error, status);
        return Outcome::Failed;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        if (error)
            *error = QStringLiteral("the value is stored as registry type %1, not as text").arg(type);
        return Outcome::Failed;
    }
    data.truncate(qsizetype(size));
    // The size counts a stored terminator: "COM3" written by write() gives 5 bytes, with the zero
    // at index 4, so 4 are returned. Text stored without a terminator is taken whole.
    const qsizetype end = data.indexOf('\0');
    value = end < 0 ? data : data.left(end);
    return Outcome::Found;
}

bool TSettingsStore::write(const Place &place, const QByteArray &value, QString *error)
{
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, wide(keyPath(place)), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        setError(error, status);
        return false;
    }
    const QByteArray name = place.name.toLocal8Bit();
    // REG_SZ data must include its terminating zero, and the size passed below counts it.
    const QByteArray text = value + '\0';
    status = RegSetValueExA(key, name.constData(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.constData()),
                            DWORD(text.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        setError(error, status);
        return false;
    }
    return true;
}
