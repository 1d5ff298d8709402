#pragma once

#include <QByteArray>

#include <deque>

// The queue between the serial receive handler and the relay: received
// chunks, oldest first, each exactly as read (any byte value, zero included).
class TsvProt
{
public:
    virtual ~TsvProt() = default;

    // Appends the chunk; the result says whether there is data to announce
    // (always true here).
    virtual bool AddData(const QByteArray &data);
    // Delivers the oldest non-empty chunk, dropping empty ones in front of
    // it; the empty string once the queue is empty.
    virtual void GetData(QByteArray &data);
    // Outgoing text, unchanged.
    virtual QByteArray Encode(const QByteArray &data);

    std::deque<QByteArray> Queue;
};
