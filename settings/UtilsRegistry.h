#pragma once

#include <QByteArray>
#include <QString>

// The settings store. A value path such as "TCP\Port" names the value Port in
// the key TCP below the program's base key. Every value is stored as text;
// integers as their decimal text. There is no cache: each call reads or
// writes the per-user settings file.
//
// The store is the registry on Windows (HKEY_CURRENT_USER\SOFTWARE\ followed
// by the base path, every value REG_SZ). Elsewhere it lives in
// ${XDG_CONFIG_HOME:-$HOME/.config}/ followed by the base path with its
// backslashes as folder separators and ".conf" (base "Nuvreth\morvane" ->
// ~/.config/Nuvreth/morvane.conf). See TSettingsStore.

// Key name below the user's root that every call opens; "SOFTWARE" at start.
extern QString RegistryRoot;
// The program's base key below RegistryRoot; set once at start-up.
extern QString RegistryBase;

// Sets RegistryRoot and RegistryBase; an empty argument leaves its variable
// as it was. Never fails.
void RegInit(const QString &root, const QString &base);

// The stored integer, or the default when the value is missing or its text
// is not an integer. Throws ERegistryError when the store cannot be read.
qint32 RegReadInt(const QString &valuePath, qint32 defaultValue);
// Throws ERegistryError (naming the key) when the value cannot be stored.
void RegWriteInt(const QString &valuePath, qint32 value);
QByteArray RegReadStr(const QString &valuePath, const QByteArray &defaultValue);
void RegWriteStr(const QString &valuePath, const QByteArray &value);

// The path with exactly one trailing backslash and no doubled backslashes
// after its first character; "" gives "\".
QString NormalizeKeyPath(const QString &path);

// Where the settings for the current RegistryBase are kept: the file, or on
// Windows the registry key in full.
QString RegistryFilePath();
