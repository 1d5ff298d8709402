#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <stdexcept>

// Set when the user confirms closing: from then on the serial component
// leaves the port alone and delivers no more events. Never cleared.
extern bool CommShutdown;

// A failure of the serial component; caught by the serial channel.
class ECommError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The serial port component (placeholder until the serial link is built).
class TComm : public QObject
{
    Q_OBJECT
public:
    explicit TComm(QObject *parent = nullptr) : QObject(parent) {}

    QString DeviceName() const { return m_deviceName; }
    void SetDeviceName(const QString &name) { m_deviceName = name; }

private:
    QString m_deviceName = QStringLiteral("Com2");
};
