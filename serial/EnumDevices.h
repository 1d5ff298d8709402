#pragma once

#include "platform/TPresentPorts.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

// The same as lines "COMn=description". Null when the enumeration cannot
// start (callers tell that apart from an empty list).
std::unique_ptr<QStringList> EnumComPorts();

// The Settings dialog's item for COMn: "COM33 – ttyUSB0, FT232R USB UART"
// for a present port (port not null), "COM5 – not connected" for a name
// pinned to a device that is absent, plain "COM7" for the others.
QString PortItemText(int number, const TPresentPort *port, bool pinned);

// Raw device property types, numbered as the system's registry types.
enum TDevicePropertyType : std::uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_DWORD_BIG_ENDIAN = 5,
    REG_MULTI_SZ = 7,
};

// Turns raw property data into text by its type: DWORDs in unsigned decimal,
// a bus-type GUID in its braced form, other binary data as upper-case hex
// pairs, strings up to their first zero byte.
QString GetDeviceRegistryProperty(std::uint32_t regType, const QByteArray &data,
                                  bool isBusTypeGuid = false);
