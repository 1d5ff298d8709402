#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

// A property that a fuzz target checks on every input. A failure prints the
// condition and the values involved, then aborts, so that libFuzzer stops and
// keeps the input as a crash file.

inline QByteArray fuzzShow(const QByteArray &bytes)
{
    QByteArray out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

inline QByteArray fuzzShow(const QString &text)
{
    return fuzzShow(text.toUtf8());
}

[[noreturn]] inline void fuzzFail(const char *condition, const char *file, int line,
                                  const QByteArray &context)
{
    std::fprintf(stderr, "\nProperty failed at %s:%d: %s\n  %s\n", file, line, condition,
                 context.constData());
    std::fflush(stderr);
    std::abort();
}

// FUZZ_CHECK(condition, context): context is a QByteArray that explains the
// case (built only when the condition fails).
#define FUZZ_CHECK(condition, context)                                                        \
    do {                                                                                      \
        if (!(condition))                                                                     \
            fuzzFail(#condition, __FILE__, __LINE__, (context));                              \
    } while (false)
