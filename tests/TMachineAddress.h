#pragma once

// Addresses by which other computers reach this one.

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>

// This machine's addresses that are neither loopback nor link-local (which
// would need a scope), IPv4 first; empty on a machine with no network.
inline QList<QHostAddress> machineAddresses()
{
    QList<QHostAddress> v4, v6;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.isLoopback() || a.isLinkLocal())
            continue;
        (a.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6).append(a);
    }
    return v4 + v6;
}
