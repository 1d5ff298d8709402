#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// Reads an integer typed into an edit box: leading blanks, then an optional
// sign, then decimal digits, or hexadecimal digits after a "$", "x" or "0x"
// prefix (either case). Nothing may follow the digits. Returns nothing for an
// empty text, any other character, or a value outside the signed 32-bit range.
std::optional<qint32> ParseIntText(const QString &text);
