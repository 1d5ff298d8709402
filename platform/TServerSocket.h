#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// One connection of the server socket (placeholder until the gateway is built).
class TClientWinSocket : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    qintptr Data = 0;
};

// The non-blocking server socket (placeholder until the gateway is built).
class TServerSocket : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void SetActive(bool active) { m_active = active; }
    bool Active() const { return m_active; }
    int ActiveConnections() const { return 0; }

private:
    bool m_active = false;
};
