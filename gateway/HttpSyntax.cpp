/*
 * Classifies single characters of HTTP text and builds the token check, trimming and chunk-size
 * parsing on those tests. Nothing keeps state, and the ASCII comparisons do not depend on the
 * locale.
 */
#include "gateway/HttpSyntax.h"

#include <algorithm>

namespace HttpSyntax {

bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool IsToken(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), IsTokenChar);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

QByteArray TrimBlanks(const QByteArray &text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    // An all-blank text ends this loop with from equal to to, so the result is empty.
    while (from < to && IsBlank(text.at(from)))
        ++from;
    while (to > from && IsBlank(text.at(to - 1)))
        --to;
    return text.mid(from, to - from);
}

TChunkSize ParseChunkSizeLine(const QByteArray &line, qint64 &size)
{
    size = 0;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        const int digit = HexValue(line.at(i));
        if (digit < 0)
            break;
        // Leading zeros count as digits too. Fifteen digits reach at most 2^60 - 1, so the step
        // below cannot overflow; on this return size holds only a partial value.
        if (i >= 15)
            return TChunkSize::TooLarge;   // larger than anything a serial line carries
        size = size * 16 + digit;
    }
    if (i == 0)
        return TChunkSize::Malformed;
    while (i < line.size() && IsBlank(line.at(i)))
        ++i;
    // For "1A ;x" size is 26 and i stands on the semicolon; the text after it is not checked.
    if (i < line.size() && line.at(i) != ';')
        return TChunkSize::Malformed;
    return TChunkSize::Ok;
}

} // namespace HttpSyntax
