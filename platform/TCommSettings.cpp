/*
 * Property setters in two groups: name, buffer size and event set are refused while a port is
 * held, whereas line settings are stored and then sent to a held port together. Once CommShutdown
 * is set, a line setting is not even stored.
 */
#include "platform/TComm.h"

// What the serial component is on every system: its properties. How a port
// is held and its line set differ (TComm.cpp, TComm_win.cpp).

qint32 TComm::baudRateValue(TBaudrate value)
{
    // Indexed by the enumerator, so the order must follow TBaudrate, with 230400 after 256000;
    // br9600 is 6 and yields 9600.
    static constexpr qint32 rates[] = {
        110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000,
        57600, 115200, 128000, 256000, 230400, 460800, 921600,
    };
    return rates[value];
}

void TComm::ensureClosedForSetting(const char *what) const
{
    // Asks holdsPort, not IsOpen, which already reports false for a lost device not yet closed.
    if (holdsPort())
        throw ECommError((m_deviceName + QStringLiteral(": cannot change %1 while the port is open")
                                            .arg(QLatin1String(what))).toLocal8Bit().constData());
}

void TComm::SetDeviceName(const QString &name)
{
    ensureClosedForSetting("DeviceName");
    m_deviceName = name;
}

void TComm::SetReadBufSize(int bytes)
{
    ensureClosedForSetting("ReadBufSize");
    m_readBufSize = bytes;
}

void TComm::SetMonitorEvents(int events)
{
    ensureClosedForSetting("MonitorEvents");
    m_monitorEvents = events;
}

void TComm::SetBaudRate(TBaudrate value)
{
    if (CommShutdown)
        return;
    // Stored first, so a refused rate stays set and the next Open tries it again.
    m_baudRate = value;
    if (holdsPort())
        applyLineSettings();
}

void TComm::SetParity(TParity value)
{
    if (CommShutdown)
        return;
    m_parity = value;
    if (holdsPort())
        applyLineSettings();
}

void TComm::SetStopbits(TStopbits value)
{
    if (CommShutdown)
        return;
    m_stopbits = value;
    if (holdsPort())
        applyLineSettings();
}

void TComm::SetDatabits(TDatabits value)
{
    if (CommShutdown)
        return;
    m_databits = value;
    if (holdsPort())
        applyLineSettings();
}

void TComm::SetFlowControl(TFlowControl value)
{
    if (CommShutdown)
        return;
    // On Windows, going from fcRtsCts to fcDefault on an open port leaves the handshake on.
    m_flowControl = value;
    if (holdsPort())
        applyLineSettings();
}
