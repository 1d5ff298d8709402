// The serial lock file reader (TLockFileContent::parse): other programs'
// lock files, in any of the forms they come in, or broken.
//
// Input: the bytes of a lock file.
//
// Checked on every input: the result depends only on the first 128 bytes;
// it names a process (id above 0) exactly when its form is not Unreadable;
// an ASCII id is the number a second reading finds after the leading blanks,
// followed by a blank, a line end or nothing; a binary one is four bytes
// that hold no ASCII id, read as a 32-bit number of at most 4194304; the
// program and user shown are printable ASCII, at most 48 characters and
// without blanks; the line this program writes for what was read reads
// back the same.
#include "platform/TSerialLock.h"

#include "FuzzCheck.h"

#include <cstring>

namespace {

// The leading id by a plain second reading; 0 when there is none.
qint64 referenceAsciiId(const QByteArray &bytes)
{
    qsizetype i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t'))
        ++i;
    const qsizetype from = i;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9')
        ++i;
    if (i == from || i - from > 18)
        return 0;
    if (i < bytes.size() && !QByteArray(" \t\r\n").contains(bytes[i]))
        return 0;
    return bytes.mid(from, i - from).toLongLong();
}

bool shownWell(const QString &word)
{
    if (word.size() > 48)
        return false;
    for (const QChar c : word) {
        if (c.unicode() <= ' ' || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray context = "bytes \"" + fuzzShow(bytes) + '"';
    using Form = TLockFileContent::Form;
    const TLockFileContent c = TLockFileContent::parse(bytes);

    const TLockFileContent start = TLockFileContent::parse(bytes.left(128));
    FUZZ_CHECK(start.form == c.form && start.pid == c.pid && start.program == c.program && start.user == c.user,
               context);
    FUZZ_CHECK((c.form == Form::Unreadable) == (c.pid == 0), context);
    FUZZ_CHECK(c.pid >= 0, context);

    const QByteArray head = bytes.left(128);
    const qint64 ascii = referenceAsciiId(head);
    if (c.form == Form::Ascii)
        FUZZ_CHECK(c.pid == ascii, context + " -> " + QByteArray::number(c.pid));
    if (c.form == Form::Binary) {
        qint32 value = 0;
        FUZZ_CHECK(head.size() == 4, context);
        std::memcpy(&value, head.constData(), sizeof value);
        FUZZ_CHECK(c.pid == value && value <= 4194304 && ascii == 0, context);
    }
    if (c.form == Form::Unreadable)
        FUZZ_CHECK(ascii == 0, context + " -> id " + QByteArray::number(ascii) + " not seen");
    if (c.form != Form::Ascii)
        FUZZ_CHECK(c.program.isEmpty() && c.user.isEmpty(), context);
    FUZZ_CHECK(shownWell(c.program) && shownWell(c.user),
               context + " -> \"" + fuzzShow(c.program) + "\" \"" + fuzzShow(c.user) + '"');

    if (c.form != Form::Unreadable && !c.program.isEmpty()) {
        const QByteArray line = TLockFileContent::ownLine(c.pid, c.program, c.user);
        const TLockFileContent again = TLockFileContent::parse(line);
        FUZZ_CHECK(again.form == Form::Ascii && again.pid == c.pid && again.program == c.program
                       && again.user == c.user,
                   context + " -> \"" + fuzzShow(line) + '"');
    }
    return 0;
}
