// The number parsing of the gateway's edit boxes (ParseIntText).
//
// Input: UTF-8 text. Its first four bytes also give a number for the
// round trip below.
//
// Checked on every input: the result equals that of a reference parse of the
// documented form (blanks, optional sign, decimal digits or hexadecimal
// digits after "$", "x" or "0x" in either case, nothing after them, inside
// the signed 32-bit range), for accepted and rejected texts alike; and every
// 32-bit number written in each of the accepted forms reads back as itself.
#include "gateway/IntText.h"

#include "FuzzCheck.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<qint32> referenceParse(const QString &text)
{
    std::string s;
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return std::nullopt;   // only ASCII can be part of a number
        s += char(c.unicode());
    }
    std::size_t i = s.find_first_not_of(" \t");
    if (i == std::string::npos)
        return std::nullopt;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-')
        negative = s[i++] == '-';

    int base = 10;
    const std::string rest = s.substr(i);
    if (rest.rfind("$", 0) == 0 || rest.rfind("x", 0) == 0 || rest.rfind("X", 0) == 0) {
        base = 16;
        i += 1;
    } else if (rest.rfind("0x", 0) == 0 || rest.rfind("0X", 0) == 0) {
        base = 16;
        i += 2;
    }
    std::string digits = s.substr(i);
    if (digits.empty())
        return std::nullopt;
    const char *allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.find_first_not_of(allowed) != std::string::npos)
        return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 10)
        return std::nullopt;
    const long long magnitude = std::strtoll(digits.c_str(), nullptr, base);
    const long long value = negative ? -magnitude : magnitude;
    if (value < -2147483648LL || value > 2147483647LL)
        return std::nullopt;
    return qint32(value);
}

QByteArray show(const std::optional<qint32> &value)
{
    return value ? QByteArray::number(*value) : QByteArrayLiteral("nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<qint32> parsed = ParseIntText(text);
    const std::optional<qint32> expected = referenceParse(text);
    FUZZ_CHECK(parsed == expected, "text \"" + fuzzShow(text) + "\" gives " + show(parsed)
                                       + ", expected " + show(expected));

    qint32 number = 0;
    std::memcpy(&number, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size))
                             .leftJustified(4, '\0')
                             .constData(),
                sizeof number);
    const qint64 wide = number;
    const QString sign = wide < 0 ? QStringLiteral("-") : QString();
    const QString hex = QString::number(wide < 0 ? -wide : wide, 16);
    const QString forms[] = {
        QString::number(number),
        QStringLiteral(" \t") + QString::number(number),
        (wide < 0 ? QString() : QStringLiteral("+")) + QString::number(number),
        sign + QStringLiteral("$") + hex,
        sign + QStringLiteral("x") + hex.toUpper(),
        sign + QStringLiteral("X") + hex,
        sign + QStringLiteral("0x") + hex,
        sign + QStringLiteral("0X00") + hex.toUpper(),
        sign + QStringLiteral("000") + QString::number(wide < 0 ? -wide : wide),
    };
    for (const QString &form : forms)
        FUZZ_CHECK(ParseIntText(form) == number, "number " + QByteArray::number(number)
                                                     + " written as \"" + fuzzShow(form)
                                                     + "\" gives " + show(ParseIntText(form)));
    return 0;
}
