/*
 * Chunks enter at the back and are moved out at the front, so an empty result means a drained
 * queue.
 */
#include "serial/TsvProt.h"

bool TsvProt::AddData(const QByteArray &data)
{
    Queue.push_back(data);
    return true;
}

void TsvProt::GetData(QByteArray &data)
{
    data.clear();
    while (!Queue.empty() && data.isEmpty()) {
        data = std::move(Queue.front());
        Queue.pop_front();
    }
}

QByteArray TsvProt::Encode(const QByteArray &data)
{
    return data;
}
