#pragma once

#include <QByteArray>
#include <QtGlobal>

// One accepted connection's record: its client id, the request bytes not yet
// taken by the relay, and the total received since it was accepted.
class TMySocket
{
public:
    explicit TMySocket(qint32 id) : Id(id) {}

    qint32 Id = 0;
    QByteArray Request;
    qint32 Received = 0;   // never reset, not reduced when the request is taken
};
