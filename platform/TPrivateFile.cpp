/*
 * Makes the file through QTemporaryFile, which replaces the X's with a unique part and removes the
 * file on destruction; permissions are narrowed before the caller receives it.
 */
#include "platform/TPrivateFile.h"

#include <QTemporaryFile>

std::unique_ptr<QFile> openPrivateTempFile(const QString &folder, const QString &prefix, QString *error)
{
    auto file = std::make_unique<QTemporaryFile>(folder + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    if (!file->open()) {
        if (error)
            *error = file->errorString();
        return nullptr;
    }
    // Private whatever the process's umask: a request may carry passwords.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file;
}
