/*
 * Turns one parsed request into the complete bytes of one answer, with no I/O on the line and no
 * timing. answer() decides in a fixed order: garbage, forced status, /echo, files below the root
 * folder, then the built-in pages. Apart from garbage, every answer passes through build(), which
 * puts status line, headers and body together. Requests the parser could not frame enter through
 * answerUnframed(). The methods only read the settings, so nothing carries over from one request
 * to the next.
 */
#include "TSimResponder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

// Codes outside the table still get a phrase: 418 gives "HTTP/1.1 418 Status".
QByteArray TSimResponder::reasonPhrase(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Each line is exactly 64 bytes: 8 digits of offset, a space, 53 letters, CR LF. A reader can thus
// tell from the content where bytes were lost. For n = 70 two lines are built and cut to 70 bytes,
// so the second one ends after "000000".
QByteArray TSimResponder::sizeBody(qint64 n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int alphabetSize = int(sizeof alphabet) - 1;
    constexpr int lineBytes = 64;
    QByteArray out;
    if (n <= 0)
        return out;
    out.reserve(qsizetype(n + lineBytes));
    for (qint64 offset = 0; offset < n; offset += lineBytes) {
        // The modulo keeps the offset at 8 digits; a ninth would make the line longer than 64
        // bytes.
        out += QByteArray::number(offset % 100000000).rightJustified(8, '0');
        out += ' ';
        // Each line starts one letter further on, so neighbouring lines differ beyond their offset
        // too.
        const qint64 line = offset / lineBytes;
        for (int i = 0; i < lineBytes - 11; ++i)
            out += alphabet[(line + i) % alphabetSize];
        out += "\r\n";
    }
    out.truncate(qsizetype(n));
    return out;
}

// extraHeaders must be whole lines, each with its own CR LF, because it is inserted unchanged.
QByteArray TSimResponder::build(const TSimRequest &request, int code, const QByteArray &contentType,
                                const QByteArray &body, const QByteArray &extraHeaders) const
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reasonPhrase(code) + "\r\n";
    out += "Server: morvane-devsim\r\n";
    if (!contentType.isEmpty())
        out += "Content-Type: " + contentType + "\r\n";
    if (!m_noLength) {
        qint64 length = body.size();
        const QByteArray path = request.path();
        // The first matching prefix wins. Only the announced number changes: a 10-byte body with
        // delta -3 is announced as 7, yet all 10 bytes are sent.
        for (const auto &[prefix, delta] : m_lengthLies) {
            if (path.startsWith(prefix)) {
                length = qMax<qint64>(0, length + delta);
                break;
            }
        }
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    out += extraHeaders;
    // Sent back under the name the request used, so a caller finds it as it wrote it.
    const QByteArray reqIdName = request.headerName("X-Req-Id");
    if (!reqIdName.isEmpty())
        out += reqIdName + ": " + request.header("X-Req-Id") + "\r\n";
    out += "\r\n";
    // A HEAD answer announces the length a GET would get, without the body.
    if (request.method != "HEAD")
        out += body;
    return out;
}

QByteArray TSimResponder::errorAnswer(const TSimRequest &request, int code) const
{
    return build(request, code, "text/plain",
                 QByteArray::number(code) + ' ' + reasonPhrase(code) + "\r\n");
}

// There is no usable request here, so an empty one stands in: its method is not HEAD, so the body
// is sent, and no X-Req-Id is returned. A forced status code does not apply; garbage mode does.
QByteArray TSimResponder::answerUnframed(TSimRequestParser::Status status) const
{
    if (m_garbage)
        return answer(TSimRequest());
    return errorAnswer(TSimRequest(), status == TSimRequestParser::Status::TooLarge ? 413 : 400);
}

QByteArray TSimResponder::fileAnswer(const TSimRequest &request) const
{
    // Decoding comes before the checks, so "%2e%2e" is caught as "..". Whole segments are
    // compared, so a name like "a..b" passes.
    const QString decoded = QUrl::fromPercentEncoding(request.path());
    // Only paths that stay inside the folder: no "..", no backslashes, no NULs.
    if (!decoded.startsWith(QLatin1Char('/')) || decoded.contains(QLatin1Char('\\'))
        || decoded.contains(QChar(0))
        || decoded.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return errorAnswer(request, 404);

    // Links in the root itself are resolved too, otherwise the prefix comparison below would fail
    // for a root reached through a link. The result is empty when the folder does not exist.
    const QString rootCanonical = QFileInfo(m_root).canonicalFilePath();
    if (rootCanonical.isEmpty())
        return errorAnswer(request, 404);
    QFileInfo info(QDir::cleanPath(rootCanonical + decoded));
    if (info.isDir())
        info.setFile(info.filePath() + QStringLiteral("/index.html"));
    // A symbolic link inside the folder may not lead out of it.
    const QString canonical = info.canonicalFilePath();
    // The added slash keeps a sibling out: "/srv/www2/a" does not begin with "/srv/www/".
    if (canonical.isEmpty() || !info.isFile() || !canonical.startsWith(rootCanonical + QLatin1Char('/')))
        return errorAnswer(request, 404);

    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly))
        return errorAnswer(request, 403);
    const QByteArray body = file.readAll();
    const QByteArray type =
        QMimeDatabase().mimeTypeForFile(canonical, QMimeDatabase::MatchExtension).name().toLatin1();
    return build(request, 200, type, body);
}

QByteArray TSimResponder::answer(const TSimRequest &request) const
{
    if (m_garbage) {
        // Deterministic bytes that no HTTP parser takes for an answer: they
        // start with a NUL and contain control bytes and high bytes.
        QByteArray out;
        // For example, i = 4 gives 159, a high byte, and i = 7 gives 14, a control byte.
        for (int i = 0; i < 64; ++i)
            out += char((i * 37 + (i == 0 ? 0 : 11)) & 0xff);
        out += "\r\nnot http\r\n";
        return out;
    }
    if (m_statusCode != 0)
        return errorAnswer(request, m_statusCode);

    const QByteArray &method = request.method;
    const QByteArray path = request.path();
    const bool get = method == "GET" || method == "HEAD";

    if (path == "/echo")
        return method == "POST" ? build(request, 200, "application/octet-stream", request.body)
                                : build(request, 405, "text/plain", "405 Method Not Allowed\r\n",
                                        "Allow: POST\r\n");
    // With a root set, the built-in pages are out of reach: /id.txt is then looked up as a file.
    if (!m_root.isEmpty()) {
        if (!get)
            return errorAnswer(request, 405);
        return fileAnswer(request);
    }
    const bool builtIn = path == "/" || path == "/id.txt" || path.startsWith("/size/");
    // The path is checked before the method, so POST to an unknown path gets 404 and POST to
    // /id.txt gets 405.
    if (!builtIn)
        return errorAnswer(request, 404);
    if (!get)
        return build(request, 405, "text/plain", "405 Method Not Allowed\r\n", "Allow: GET, HEAD\r\n");

    if (path == "/id.txt")
        return build(request, 200, "text/plain", "ID=" + m_id.toUtf8() + "\r\n");
    if (path == "/") {
        const QByteArray com = m_comName.toHtmlEscaped().toUtf8();
        return build(request, 200, "text/html; charset=utf-8",
                     "<!DOCTYPE html>\r\n<html><head><title>Simulated device</title></head>\r\n"
                     "<body><h1>Simulated device</h1>\r\n"
                     "<p>This page comes from the device simulator on " + com + ".</p>\r\n"
                     "</body></html>\r\n");
    }
    // /size/N: N in plain decimal digits only.
    const QByteArray digits = path.mid(6);
    // Twelve digits always fit a qint64. The digit check rejects signs and spaces, which
    // toLongLong() would accept.
    bool ok = !digits.isEmpty() && digits.size() <= 12;
    for (char c : digits)
        ok = ok && c >= '0' && c <= '9';
    const qint64 n = ok ? digits.toLongLong(&ok) : -1;
    // Checked before sizeBody() reserves memory for n bytes.
    if (!ok || n > MaxSizeBody)
        return errorAnswer(request, 404);
    return build(request, 200, "application/octet-stream", sizeBody(n));
}
