#pragma once

#include <QFile>
#include <QString>

#include <memory>

// A temporary file in folder that only this user may read or write, opened
// for reading and writing, and removed when the returned file is destroyed.
// Its name starts with prefix.
//
// On Linux it has no name at all where the file system allows (it gets one
// only when fileName() is asked for), so nothing else can open it and it
// goes even if the program is killed. On Windows it is made with a security
// descriptor that admits this user alone and is deleted when its handle
// closes, by the system, so a crash leaves nothing behind either; no other
// handle to it may be opened meanwhile.
//
// Null when no file could be made; *error then says why.
std::unique_ptr<QFile> openPrivateTempFile(const QString &folder, const QString &prefix, QString *error);
