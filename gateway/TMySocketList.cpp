#include "gateway/TMySocketList.h"

#include <algorithm>

int TMySocketList::IndexOfId(qint32 id) const
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i]->Id == id)
            return int(i);
    return -1;
}

TMySocket *TMySocketList::FindById(qint32 id) const
{
    const int index = IndexOfId(id);
    return index < 0 ? nullptr : m_items[size_t(index)].get();
}

void TMySocketList::RemoveById(qint32 id)
{
    const int index = IndexOfId(id);
    if (index >= 0)
        m_items.erase(m_items.begin() + index);
}

qint32 TMySocketList::FirstPendingClient() const
{
    // Clients are served in the order their requests became complete.
    const TMySocket *first = nullptr;
    for (const auto &item : m_items)
        if (item->ReadySeq && item->Request && (!first || item->ReadySeq < first->ReadySeq))
            first = item.get();
    return first ? first->Id : -1;
}

TMySocket *TMySocketList::Add(qint32 id, qint64 maxBody)
{
    m_items.push_back(std::make_unique<TMySocket>(id, maxBody));
    return m_items.back().get();
}

void TMySocketList::Clear()
{
    m_items.clear();
}
