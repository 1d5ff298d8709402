#include "settings/UtilsRegistry.h"

// Placeholder until the settings store is built: keeps values in memory.
#include <QHash>

QString RegistryRoot = QStringLiteral("SOFTWARE");
QString RegistryBase;

namespace {
QHash<QString, QByteArray> &store()
{
    static QHash<QString, QByteArray> values;
    return values;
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
    bool ok = false;
    const qint32 v = store().value(valuePath.toLower()).toInt(&ok);
    return ok ? v : defaultValue;
}

void RegWriteInt(const QString &valuePath, qint32 value)
{
    store()[valuePath.toLower()] = QByteArray::number(value);
}

QByteArray RegReadStr(const QString &valuePath, const QByteArray &defaultValue)
{
    return store().value(valuePath.toLower(), defaultValue);
}

void RegWriteStr(const QString &valuePath, const QByteArray &value)
{
    store()[valuePath.toLower()] = value;
}

QString NormalizeKeyPath(const QString &path)
{
    return path + QLatin1Char('\\');
}

QString RegistryFilePath()
{
    return QString();
}
