#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The per-user store that holds the settings: keys below the current user's
// root key (HKEY_CURRENT_USER\<root>), each holding named values of text.
//
// On Windows that is the registry itself: HKEY_CURRENT_USER\<root>\<base
// levels>\<key levels>, every value a REG_SZ string of the bytes in the
// system's 8-bit code page, so the registry editor shows the layout as it
// is documented. Elsewhere, one settings file per base key (TSettingsFile):
// ${XDG_CONFIG_HOME:-$HOME/.config}/ followed by the base levels as folders
// and ".conf", its sections the keys below the base.
//
// Key and value names match without regard to letter case. Nothing is
// cached: every call reads or writes the store afresh.
class TSettingsStore
{
public:
    struct Place
    {
        QString root;        // "SOFTWARE"
        QStringList base;    // the program's base key: {"Nuvreth", "Morvane"}
        QStringList key;     // the levels below the base: {"RS", "Detect"}
        QString name;        // the value's name
    };

    enum class Outcome {
        Found,
        Missing,   // no such key or value, or (in a file) one that does not decode
        Failed,    // the store cannot be read, or the value is no text
    };

    // The value's bytes, up to the first zero byte. Creates nothing.
    static Outcome read(const Place &place, QByteArray &value, QString *error = nullptr);
    // Stores the value as text, creating every missing level of the key.
    // False (with the reason) when it cannot be stored.
    static bool write(const Place &place, const QByteArray &value, QString *error = nullptr);

    // Where the values of a base key are kept, as a user would look for
    // them: the settings file, or the registry key written out in full
    // ("HKEY_CURRENT_USER\SOFTWARE\Nuvreth\Morvane"). An empty base puts
    // the values in the root key itself.
    static QString location(const QString &root, const QStringList &base);
};
