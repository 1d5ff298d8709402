#pragma once

// Builds the simulated device's answers: the built-in pages (/, /id.txt,
// /size/N, POST /echo), files from a folder, a forced error status, or bytes
// that are not HTTP at all. Pure logic: no file descriptors, no timers.

#include "TSimRequestParser.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

class TSimResponder
{
public:
    static constexpr qint64 MaxSizeBody = 64 * 1024 * 1024;   // limit of /size/N

    void setId(const QString &id) { m_id = id; }
    QString id() const { return m_id; }
    // 0 = answer normally; 400..599 = answer every request with that status.
    void setStatusCode(int code) { m_statusCode = code; }
    int statusCode() const { return m_statusCode; }
    // Empty = built-in pages; otherwise GET and HEAD are served from this folder.
    void setRoot(const QString &dir) { m_root = dir; }
    QString root() const { return m_root; }
    void setGarbage(bool on) { m_garbage = on; }
    bool garbage() const { return m_garbage; }
    // Answers carry no Content-Length: they end where the device falls
    // silent, as answers of devices that do not count their bodies do.
    void setNoLength(bool on) { m_noLength = on; }
    bool noLength() const { return m_noLength; }
    // Answers to paths that begin with pathPrefix announce a Content-Length
    // of delta bytes more than their body has (less for a negative delta,
    // never below 0), as devices do that count a body before it is filled
    // or in characters instead of bytes. The first matching prefix counts.
    void addLengthLie(const QByteArray &pathPrefix, int delta) { m_lengthLies.emplace_back(pathPrefix, delta); }
    const std::vector<std::pair<QByteArray, int>> &lengthLies() const { return m_lengthLies; }
    // Named on the home page.
    void setComName(const QString &name) { m_comName = name; }

    // The whole answer to one request, status line to last body byte.
    QByteArray answer(const TSimRequest &request) const;
    // The answer to a request that could not be framed (400 or 413).
    QByteArray answerUnframed(TSimRequestParser::Status status) const;

    // Body of /size/N: lines of 64 bytes, each "OOOOOOOO " (the line's byte
    // offset in 8 decimal digits), 53 letters and digits that rotate with the
    // line number, CR LF; cut to n bytes. A lost or doubled byte shows where.
    static QByteArray sizeBody(qint64 n);
    // The text of an HTTP status code ("Not Found"); "Status" for unknown codes.
    static QByteArray reasonPhrase(int code);

private:
    QByteArray build(const TSimRequest &request, int code, const QByteArray &contentType,
                     const QByteArray &body, const QByteArray &extraHeaders = QByteArray()) const;
    QByteArray errorAnswer(const TSimRequest &request, int code) const;
    QByteArray fileAnswer(const TSimRequest &request) const;

    QString m_id = QStringLiteral("MORVANE-SIM-1");
    QString m_root;
    QString m_comName;
    int m_statusCode = 0;
    bool m_garbage = false;
    bool m_noLength = false;
    std::vector<std::pair<QByteArray, int>> m_lengthLies;
};
