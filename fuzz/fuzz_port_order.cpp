// The port scan's order (TDistForm::OrderPortLines).
//
// Input: the first byte's lowest bit is currentFirst; the rest is UTF-8 text
// whose first line is the current port name and whose other lines are the
// port list ("COMn=description").
//
// Checked on every input: the ordered lines are a permutation of the given
// ones with ranks non-decreasing (0: names the current port, only with
// currentFirst; 1: contains "USB" in any case; 2: the rest), each rank keeping
// the given order (stable); exactly one line "P=User settings (P)" is added,
// at the end, when and only when no given line names the current port P.
#include "relay/TDistForm.h"

#include "FuzzCheck.h"

namespace {

QString nameOf(const QString &line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? line : line.left(eq);
}

int rankOf(const QString &line, const QString &current, bool currentFirst)
{
    if (currentFirst && nameOf(line) == current)
        return 0;
    return line.contains(QStringLiteral("USB"), Qt::CaseInsensitive) ? 1 : 2;
}

QStringList withRank(const QStringList &lines, int rank, const QString &current,
                     bool currentFirst)
{
    QStringList out;
    for (const QString &line : lines)
        if (rankOf(line, current, currentFirst) == rank)
            out.append(line);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool currentFirst = data[0] & 1;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data) + 1,
                                           qsizetype(size - 1));
    QStringList given = text.split(QLatin1Char('\n'));
    const QString current = given.takeFirst();

    QStringList list = given;
    TDistForm::OrderPortLines(list, current, currentFirst);

    const QByteArray context = "current \"" + fuzzShow(current) + "\", currentFirst "
                               + QByteArray::number(currentFirst) + ", given \""
                               + fuzzShow(given.join(QLatin1Char('|'))) + "\" -> \""
                               + fuzzShow(list.join(QLatin1Char('|'))) + '"';

    bool listed = false;
    for (const QString &line : given)
        listed = listed || nameOf(line) == current;

    FUZZ_CHECK(list.size() == given.size() + (listed ? 0 : 1), context);
    if (!listed)
        FUZZ_CHECK(list.last() == current + QStringLiteral("=User settings (") + current
                                      + QLatin1Char(')'),
                   context);

    const QStringList ordered = list.mid(0, given.size());
    for (qsizetype i = 1; i < ordered.size(); ++i)
        FUZZ_CHECK(rankOf(ordered.at(i - 1), current, currentFirst)
                       <= rankOf(ordered.at(i), current, currentFirst),
                   context);
    // Same lines of each rank in the same order: a stable permutation.
    for (int rank = 0; rank <= 2; ++rank)
        FUZZ_CHECK(withRank(ordered, rank, current, currentFirst)
                       == withRank(given, rank, current, currentFirst),
                   context);
    return 0;
}
