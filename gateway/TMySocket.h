#pragma once

#include "gateway/TBodyPace.h"
#include "gateway/THttpRequestReader.h"
#include "gateway/TStoredRequest.h"

#include <QtGlobal>

#include <memory>

// One accepted connection's record: its client id, its request as it
// arrives, and the total received since it was accepted.
//
// A client's bytes are read as one HTTP request. The reader holds the head
// until it is complete; from then on the request is stored (Request: the
// head in the form the device is to read, then the body as it comes). Once
// all of it is in, the client joins the relay's queue (ReadySeq), and the
// relay takes the request from here. Bytes after the request are never kept.
class TMySocket
{
public:
    // maxBody: the longest request body this client may send.
    explicit TMySocket(qint32 id, qint64 maxBody = THttpRequestReader::MaxBodyLimit)
        : Id(id), Reader(maxBody) {}

    qint32 Id = 0;
    // The request so far; empty before the head is complete and once the
    // relay has taken it.
    std::unique_ptr<TStoredRequest> Request;
    qint32 Received = 0;   // bytes of the request; never reset, not reduced when taken

    THttpRequestReader Reader;
    quint64 ReadySeq = 0;      // place in the relay's queue; 0 while the request is not complete
    quint32 Deadline = 0;      // tick by which the head must be complete
    TBodyPace Pace;            // how fast the body must come, from the head's end
    bool SentAny = false;      // a byte came from the client
    bool SurplusLogged = false;
};
