#pragma once

#include <QByteArray>
#include <QList>

#include <utility>

// The head of one HTTP/1.x request as a client sent it: the request line's
// three parts and the header fields in their order, names and values as
// bytes (values without the blanks around them). Filled by the gateway's
// request reader; policies that look at a request read it from here.
struct THttpRequestHead
{
    QByteArray method;    // "GET", "POST", ... as sent (methods are case-sensitive)
    QByteArray target;    // "/index.html", "http://host/x", "*", ...
    QByteArray version;   // "HTTP/1.1" or "HTTP/1.0"
    QList<std::pair<QByteArray, QByteArray>> fields;

    // The value of the first field of that name (any letter case); an empty
    // array when there is none. hasField tells an empty value from a missing
    // field.
    QByteArray field(const QByteArray &name) const
    {
        for (const auto &f : fields)
            if (f.first.compare(name, Qt::CaseInsensitive) == 0)
                return f.second;
        return QByteArray();
    }
    bool hasField(const QByteArray &name) const { return fieldCount(name) > 0; }
    int fieldCount(const QByteArray &name) const
    {
        int n = 0;
        for (const auto &f : fields)
            if (f.first.compare(name, Qt::CaseInsensitive) == 0)
                ++n;
        return n;
    }
};
