/*
 * Merges two sources into one map keyed by COM number. The registry's device map is read first
 * because it supplies the node names, then the present devices from SetupAPI are added, and last
 * the map's numbers that no device claimed. The first entry for a number stays, so SetupAPI's
 * texts win over the plain description.
 */
#include "platform/TPresentPorts.h"

#include "platform/TPortDirectory.h"

#include <QMap>

#include <windows.h>

#include <setupapi.h>

namespace {

// A text property of a device, up to its first zero; empty when it cannot
// be read.
QString deviceText(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property)
{
    QByteArray buffer(256, '\0');
    for (;;) {
        DWORD type = 0;
        DWORD needed = 0;
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                              reinterpret_cast<BYTE *>(buffer.data()), DWORD(buffer.size()),
                                              &needed))
            break;
        // Only a buffer that is too small earns another round, and only if the size asked for
        // exceeds the present one, so each retry grows the buffer and the loop cannot spin.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= DWORD(buffer.size()))
            return QString();
        buffer.resize(qsizetype(needed) * 2);
    }
    const auto *text = reinterpret_cast<const wchar_t *>(buffer.constData());
    qsizetype length = 0;
    // The buffer is counted in bytes, two to a character: 256 bytes hold 128. The bound ends the
    // scan where the text has no closing zero.
    while (length < buffer.size() / 2 && text[length] != 0)
        ++length;
    return QString::fromWCharArray(text, length);
}

// The "PortName" of a device's hardware key: COM3.
QString portNameOf(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This call signals failure with INVALID_HANDLE_VALUE, not with a null key.
    if (key == INVALID_HANDLE_VALUE)
        return QString();
    wchar_t name[256] = {};
    // Registry text may come without its closing zero. Offering 510 of the 512 zeroed bytes keeps
    // the last character zero, so the conversion below always finds an end.
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return QString();
    return QString::fromWCharArray(name);
}

// Device name -> COM name, from the serial device map that port drivers
// fill (and Wine at the start of its prefix).
QMap<int, QString> serialDeviceMap()
{
    // The key is the COM number and the value the device name, so a value holding COM3 is stored
    // under 3.
    QMap<int, QString> devices;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return devices;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        wchar_t data[256] = {};
        // Counted in characters, while dataSize is in bytes. The call overwrites both with the
        // lengths found, so they must be set anew for each index.
        DWORD nameLength = 255;
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE *>(data), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const int n = TPortDirectory::comNumber(QString::fromWCharArray(data).trimmed());
        if (n > 0 && !devices.contains(n))
            devices.insert(n, QString::fromWCharArray(name, int(nameLength)));
    }
    RegCloseKey(key);
    return devices;
}

} // namespace

std::vector<TPresentPort> PresentComPorts()
{
    QMap<int, TPresentPort> byNumber;   // ascending COM number
    const QMap<int, QString> deviceMap = serialDeviceMap();
    const auto nodeOf = [&deviceMap](int n) {
        // A number that the device map lacks gets the node name of the automatic numbering
        // instead.
        return deviceMap.value(n, TPortDirectory::automaticDeviceNode(n));
    };

    // No class is given, so devices of every class are listed; the loop picks out the ports by
    // class name.
    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device {};
        // SetupAPI checks this size and refuses the structure without it.
        device.cbSize = sizeof device;
        for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
            if (deviceText(set, device, SPDRP_CLASS).toUpper() != QLatin1String("PORTS"))
                continue;
            const int n = TPortDirectory::comNumber(portNameOf(set, device).toUpper());
            if (n == 0 || byNumber.contains(n))
                continue;   // a printer port, or a name seen already
            TPresentPort port;
            port.number = n;
            port.node = nodeOf(n);
            port.product = deviceText(set, device, SPDRP_DEVICEDESC);
            port.description = deviceText(set, device, SPDRP_FRIENDLYNAME);
            byNumber.insert(n, port);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // Ports that no device of the ports class describes: a driver that only
    // fills the device map, and under Wine every port.
    for (auto it = deviceMap.cbegin(); it != deviceMap.cend(); ++it) {
        if (byNumber.contains(it.key()))
            continue;
        TPresentPort port;
        port.number = it.key();
        port.node = it.value();
        port.description = QStringLiteral("Serial Port (%1)").arg(TPortDirectory::comName(it.key()));
        byNumber.insert(it.key(), port);
    }

    // QMap iterates in key order, which gives the ascending COM numbers the header promises.
    std::vector<TPresentPort> ports;
    ports.reserve(size_t(byNumber.size()));
    for (const TPresentPort &port : std::as_const(byNumber))
        ports.push_back(port);
    return ports;
}
