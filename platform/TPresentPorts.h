#pragma once

#include <QString>

#include <vector>

// A serial port that is present now, under its COM name.
struct TPresentPort
{
    int number = 0;        // n of COMn
    QString node;          // the device node: /dev/ttyUSB0, /dev/pts/4; on
                           // Windows the system's device name, \Device\Serial0
    QString product;       // the device's own name where the system knows it
                           // ("FT232R USB UART"); empty otherwise
    QString description;   // the friendly name of the port list:
                           // "FTDI FT232R USB UART (/dev/ttyUSB0)",
                           // "USB Serial Port (COM3)"
};

// The serial ports present now, in ascending COM number.
//
// Linux: every entry of the ports folder whose target exists, and every
// serial device the system knows or the device folder holds under the
// automatic numbering, under the name TPortDirectory gives it. Built-in
// UART slots with no chip behind them are left out.
//
// Windows: the devices of the ports class that SetupAPI lists as present,
// with their friendly names, and the ports of the serial device map
// (HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM) that SetupAPI does not
// list, described as "Serial Port (COMn)". A name that is no COM1..COM255
// (a printer port) is left out.
std::vector<TPresentPort> PresentComPorts();
