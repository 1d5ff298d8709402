#pragma once

#include "gateway/TMySocket.h"

#include <memory>
#include <vector>

// The client table: records in the order their connections were accepted.
// Owns its records.
class TMySocketList
{
public:
    // First position whose record has the id, -1 when none.
    int IndexOfId(qint32 id) const;
    TMySocket *FindById(qint32 id) const;
    void RemoveById(qint32 id);
    // Id of the record whose complete request waits for the relay and
    // joined the queue first, -1 when none.
    qint32 FirstPendingClient() const;

    TMySocket *Add(qint32 id, qint64 maxBody = THttpRequestReader::MaxBodyLimit);
    void Clear();
    int Count() const { return int(m_items.size()); }
    TMySocket *Item(int index) const { return m_items.at(size_t(index)).get(); }

private:
    std::vector<std::unique_ptr<TMySocket>> m_items;
};
