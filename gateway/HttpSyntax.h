#pragma once

#include <QByteArray>
#include <QtGlobal>

// The small pieces of HTTP/1.x syntax that reading a request and framing an
// answer have in common.
namespace HttpSyntax {

bool IsTokenChar(char c);
// A token: one or more token characters (a method, a field name).
bool IsToken(const QByteArray &text);
bool IsDigit(char c);
// Blanks are spaces and tabs.
bool IsBlank(char c);
// The value of a hexadecimal digit, -1 for any other character.
int HexValue(char c);
QByteArray TrimBlanks(const QByteArray &text);

enum class TChunkSize {
    Ok,
    Malformed,   // no hex digits, or something other than extensions after them
    TooLarge     // more than 15 hex digits
};

// A chunk-size line without its end: hex digits, then optional blanks and
// extensions after a ";". Ok: size holds the chunk's size.
TChunkSize ParseChunkSizeLine(const QByteArray &line, qint64 &size);

} // namespace HttpSyntax
