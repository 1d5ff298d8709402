#pragma once

#include "gateway/THttpRequestHead.h"

#include <QByteArray>
#include <QtGlobal>

// Reads what a client sends as one HTTP/1.x request, in pieces of any size,
// tells where that request ends (the request line and header fields, then a
// body of Content-Length bytes or no body at all) and gives the head in the
// one form that every HTTP/1.x reader reads the same way, however simply it
// is written: lines ended by CR LF, and the length, where there is one, as
// "Content-Length: <digits>".
//
// It accepts what a tolerant server accepts (bare LF line ends, empty lines
// before the request line, blanks around field values, the length's name in
// any letter case) and refuses what a device might read otherwise than the
// gateway: no request line, a version other than HTTP/1.x, a malformed,
// folded or control-laden field, a tab in the target, a chunked body or any
// other transfer coding, more than one Content-Length or one that is not
// plain digits, the words Content-Length or Transfer-Encoding followed by a
// colon anywhere but at the start of their own field, an HTTP/1.1 request
// without Host, a head over MaxHeadBytes as it goes to the device (its line
// ends as CR LF, its length as written there) or as the client sent it, a
// body longer than the maximum given at construction (BodyTooLarge: told
// from the head, before any of the body is read). Bytes that cannot begin a
// method are refused at once. Once refused (Bad) or complete it takes no
// more bytes. It keeps the head and one line, so a body of any size costs
// the same.
class THttpRequestReader
{
public:
    enum class TState {
        Head,       // the request line and header fields are being read
        Body,       // the head is complete, body bytes are still to come
        Complete,   // the whole request is read
        Bad         // refused: the request cannot be passed on as it is
    };

    // What became of the bytes given to one Feed: the first `skipped` are
    // empty lines before the request line (not part of the request), the
    // next `taken` belong to the request, and any after those are not the
    // request's (a second, pipelined request, say).
    struct TCut
    {
        qsizetype skipped = 0;
        qsizetype taken = 0;
    };

    // maxBody: the longest body accepted, at most MaxBodyLimit (larger
    // values count as that, negative ones as 0). maxHead: the longest head,
    // as it goes to the device, 1 to MaxHeadBytes (the gateway's); a fuzz
    // run takes a smaller one to reach it.
    explicit THttpRequestReader(qint64 maxBody = MaxBodyLimit, int maxHead = MaxHeadBytes);

    TCut Feed(const char *data, qsizetype size);
    TCut Feed(const QByteArray &bytes) { return Feed(bytes.constData(), bytes.size()); }

    TState State() const { return m_state; }
    // Complete from Body on: the head as the client sent it.
    const THttpRequestHead &Head() const { return m_head; }
    bool HeadComplete() const { return m_state == TState::Body || m_state == TState::Complete
                                       || (m_state == TState::Bad && m_headDone); }
    // From Body on: the head as it goes to the device, empty line included,
    // and how many of the request's bytes the client spent on it. The body
    // follows unchanged.
    const QByteArray &WireHead() const { return m_wire; }
    qint64 HeadBytesRead() const { return m_headTaken; }
    // From Body on: the body's announced length, 0 without one.
    qint64 BodyLength() const { return m_length; }
    // The request's bytes read so far (empty lines before it not counted).
    qint64 BytesRead() const { return m_taken; }
    // Body bytes read so far.
    qint64 BodyBytesRead() const { return m_bodyRead; }
    // Bad: why, in a few words for the event log.
    const QByteArray &Fault() const { return m_fault; }
    // Bad because the body is sent with a transfer coding: the client should
    // send it again with a length ("411 Length Required").
    bool LengthRequired() const { return m_lengthRequired; }
    // Bad because the announced body is longer than the maximum ("413
    // Content Too Large"); decided on the head alone.
    bool BodyTooLarge() const { return m_bodyTooLarge; }
    qint64 MaxBody() const { return m_maxBody; }
    // The head asks for an interim "100 Continue" before the client sends
    // its body (HTTP/1.1 and an Expect field with 100-continue).
    bool ExpectsContinue() const;

    static constexpr int MaxHeadBytes = 65536;          // request line and fields
    // The longest body any reader accepts: with its head, every request
    // length fits in 31 bits, and every time or count computed from it fits
    // in 64 bits many times over.
    static constexpr qint64 MaxBodyLimit = qint64(1) << 30;

private:
    void fail(const char *why);
    void fail(const QByteArray &why);
    // "a head over 64 KiB ..." and the like, for the limit in force.
    QByteArray headLimitText() const;
    // The least the head can come to on the line, from what was read of it.
    qint64 wireHeadAtLeast() const;
    void lineDone();
    void requestLine(const QByteArray &line);
    void fieldLine(const QByteArray &line);
    void headDone();

    TState m_state = TState::Head;
    bool m_headDone = false;
    bool m_started = false;       // the first byte of the request line was read
    bool m_inMethod = true;       // no blank yet on the request line
    bool m_lengthRequired = false;
    bool m_bodyTooLarge = false;
    int m_maxHead = MaxHeadBytes;
    qint64 m_maxBody = MaxBodyLimit;
    int m_maxBodyDigits = 0;      // digits of m_maxBody: longer lengths are too large unread
    qint64 m_taken = 0;
    qint64 m_bodyRead = 0;
    qint64 m_left = 0;
    qint64 m_length = 0;
    qint64 m_headBytes = 0;
    qint64 m_headTaken = 0;
    qsizetype m_lengthLineAt = -1;   // where the Content-Length line stands in m_wire
    qsizetype m_lengthLineSize = 0;
    QByteArray m_line;            // the line being read, without its end
    QByteArray m_wire;            // the head's lines so far, each ended by CR LF
    THttpRequestHead m_head;
    QByteArray m_fault;
};
