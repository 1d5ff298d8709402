#include "serial/EnumDevices.h"

// Placeholder until the serial link is built.
std::unique_ptr<QStringList> EnumComPorts()
{
    return std::make_unique<QStringList>();
}

QString GetDeviceRegistryProperty(std::uint32_t, const QByteArray &, bool)
{
    return QString();
}
