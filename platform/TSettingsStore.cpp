#include "platform/TSettingsStore.h"

#include "platform/TSettingsFile.h"

#include <QDir>

namespace {

QString configHome()
{
    // Read at every call: the folder may change while the program runs
    // (tests point it at a temporary folder).
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    return (home.isEmpty() ? QDir::homePath() : home) + QStringLiteral("/.config");
}

} // namespace

QString TSettingsStore::location(const QString &root, const QStringList &base)
{
    QStringList parts = base;
    if (parts.isEmpty())
        parts.append(root);   // no base: the values sit in the root key
    return configHome() + QLatin1Char('/') + parts.join(QLatin1Char('/')) + QStringLiteral(".conf");
}

TSettingsStore::Outcome TSettingsStore::read(const Place &place, QByteArray &value, QString *error)
{
    TSettingsFile file;
    if (!file.load(location(place.root, place.base), error))
        return Outcome::Failed;
    return file.value(place.key, place.name, value) ? Outcome::Found : Outcome::Missing;
}

bool TSettingsStore::write(const Place &place, const QByteArray &value, QString *error)
{
    const QString fileName = location(place.root, place.base);
    TSettingsFile file;
    if (!file.load(fileName, error))
        return false;
    file.setValue(place.key, place.name, value);
    return file.save(fileName, error);
}
