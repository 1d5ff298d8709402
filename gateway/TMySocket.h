#pragma once

#include "gateway/TBodyPace.h"
#include "gateway/THttpRequestReader.h"

#include <QByteArray>
#include <QtGlobal>

// One accepted connection's record: its client id, the request bytes not yet
// taken by the relay, and the total received since it was accepted.
//
// A client's bytes are read as one HTTP request. Until that request is
// complete they wait in Held, and the client holds no place in the relay's
// queue; once complete (or once its body has filled the read bound, for an
// upload too large to hold) the client joins the queue (ReadySeq) and its
// request bytes move to Request, which the relay takes. Bytes after the
// request are never kept. The head waits in Held in the form the device is
// to read (see THttpRequestReader::WireHead).
class TMySocket
{
public:
    explicit TMySocket(qint32 id) : Id(id) {}

    qint32 Id = 0;
    QByteArray Request;
    qint32 Received = 0;   // bytes of the request; never reset, not reduced when taken

    THttpRequestReader Reader;
    QByteArray Held;           // request bytes read before the client joined the queue
    quint64 ReadySeq = 0;      // place in the relay's queue; 0 while not joined
    quint32 Deadline = 0;      // tick by which the head must be complete
    TBodyPace Pace;            // how fast the body must come, from the head's end
    bool SentAny = false;      // a byte came from the client
    bool SurplusLogged = false;
    bool OverBound = false;    // its waiting bytes passed its own bound, not yet halved
};
