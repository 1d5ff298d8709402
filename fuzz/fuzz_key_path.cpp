// The settings store's key paths (NormalizeKeyPath).
//
// Input: UTF-8 text, the path.
//
// Checked on every input: the result ends with a backslash and has no two
// backslashes in a row after its first character; its first character is
// the path's own (or the backslash for an empty path); it names the same
// levels as the path (only backslashes are added or removed); normalizing
// again changes nothing (but for the lone backslash of an empty path); and a doubled backslash anywhere after the first
// character addresses the same key as a single one.
#include "settings/UtilsRegistry.h"

#include "FuzzCheck.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString result = NormalizeKeyPath(path);
    const QChar backslash = QLatin1Char('\\');
    const QString pair = QStringLiteral("\\\\");

    const QByteArray context = "path \"" + fuzzShow(path) + "\" -> \"" + fuzzShow(result) + '"';

    FUZZ_CHECK(!result.isEmpty() && result.endsWith(backslash), context);
    FUZZ_CHECK(!result.mid(1).contains(pair), context);
    FUZZ_CHECK(result.at(0) == (path.isEmpty() ? backslash : path.at(0)), context);
    FUZZ_CHECK(result.split(backslash, Qt::SkipEmptyParts)
                   == path.split(backslash, Qt::SkipEmptyParts),
               context);
    // Only backslashes go: the other characters stay, in order.
    QString pathLetters = path;
    QString resultLetters = result;
    pathLetters.remove(backslash);
    resultLetters.remove(backslash);
    FUZZ_CHECK(resultLetters == pathLetters, context);
    // Normalizing again changes nothing, except for the lone backslash of an
    // empty path: its first character is kept and a backslash appended.
    if (result.size() > 1)
        FUZZ_CHECK(NormalizeKeyPath(result) == result, context);
    else
        FUZZ_CHECK(NormalizeKeyPath(result) == QStringLiteral("\\\\"), context);

    if (path.size() >= 2) {
        QString doubled = path;
        doubled.insert(1, pair);
        FUZZ_CHECK(NormalizeKeyPath(doubled) == NormalizeKeyPath(path.left(1) + backslash
                                                                 + path.mid(1)),
                   context);
    }
    return 0;
}
