// Reading arbitrary settings-file bytes through the settings store
// (RegReadInt, RegReadStr, RegWriteStr, RegWriteInt on a real file).
//
// Input: the first line is a value path (UTF-8, such as "TCP\Port"); the
// rest, any bytes, is written as the settings file.
//
// Checked on every input:
// - RegReadInt gives the stored number exactly when the stored text is plain
//   decimal with an optional sign inside the 32-bit range (a reference parse),
//   and the default otherwise, whichever default is asked for;
// - the file in the store's own form (as any write leaves it) reads the same
//   value, and that form is stable;
// - RegWriteStr of the whole input as a value reads back byte for byte, and
//   leaves a value of another name alone; RegWriteInt reads back as written.
#include "settings/UtilsRegistry.h"

#include "platform/TSettingsFile.h"
#include "settings/ERegistryError.h"

#include "FuzzCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

QTemporaryDir *ConfigHome = nullptr;

const QByteArray MissingA = QByteArrayLiteral("\x01missing-a");
const QByteArray MissingB = QByteArrayLiteral("\x02missing-b");
const QString OtherPath = QStringLiteral("TCP\\Port");
const QString OtherName = QStringLiteral("Port");

// Plain decimal, an optional sign, nothing else, within the 32-bit range.
std::optional<qint32> referenceInt(const QByteArray &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    QByteArray digits = text.mid(i);
    if (digits.isEmpty())
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    while (digits.size() > 1 && digits.startsWith('0'))
        digits.remove(0, 1);
    if (digits.size() > 10)
        return std::nullopt;
    const long long magnitude = std::strtoll(digits.constData(), nullptr, 10);
    const long long value = negative ? -magnitude : magnitude;
    if (value < -2147483648LL || value > 2147483647LL)
        return std::nullopt;
    return qint32(value);
}

void writeFile(const QByteArray &bytes)
{
    QFile file(RegistryFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fuzzFail("settings file written", __FILE__, __LINE__, file.fileName().toUtf8());
}

QByteArray readFile()
{
    QFile file(RegistryFilePath());
    if (!file.open(QIODevice::ReadOnly))
        fuzzFail("settings file read", __FILE__, __LINE__, file.fileName().toUtf8());
    return file.readAll();
}

// The stored text, or nothing when the value is missing (told apart from a
// stored text by asking with two different defaults).
std::optional<QByteArray> storedText(const QString &path)
{
    const QByteArray a = RegReadStr(path, MissingA);
    const QByteArray b = RegReadStr(path, MissingB);
    if (a == MissingA && b == MissingB)
        return std::nullopt;
    FUZZ_CHECK(a == b, "two reads of \"" + fuzzShow(path) + "\" differ: \"" + fuzzShow(a)
                           + "\" and \"" + fuzzShow(b) + '"');
    return a;
}

void checkIntRead(const QString &path, const QByteArray &fileBytes)
{
    const std::optional<QByteArray> text = storedText(path);
    const std::optional<qint32> expected = text ? referenceInt(*text) : std::nullopt;
    const qint32 a = RegReadInt(path, 7);
    const qint32 b = RegReadInt(path, -9);
    const QByteArray context = "path \"" + fuzzShow(path) + "\", file \"" + fuzzShow(fileBytes)
                               + "\", stored " + (text ? '"' + fuzzShow(*text) + '"' : "nothing")
                               + ", read " + QByteArray::number(a) + " / " + QByteArray::number(b);
    if (expected) {
        FUZZ_CHECK(a == *expected && b == *expected, context);
    } else {
        FUZZ_CHECK(a == 7 && b == -9, context);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every settings write is synced to disk; on a memory file system, where
    // there is one, that costs nothing and the fuzzer runs many times faster.
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString scratch = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    ConfigHome = new QTemporaryDir(scratch + QStringLiteral("/morvane-fuzz-XXXXXX"));
    if (!ConfigHome->isValid())
        std::abort();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigHome->path()));
    RegInit(QStringLiteral("SOFTWARE"), QStringLiteral("Nuvreth\\fuzz"));
    QDir().mkpath(QFileInfo(RegistryFilePath()).absolutePath());
    // Remove the folder when libFuzzer ends the run with exit().
    std::atexit([] { delete ConfigHome; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QString path = QString::fromUtf8(newline < 0 ? input : input.left(newline));
    const QByteArray fileBytes = newline < 0 ? QByteArray() : input.mid(newline + 1);

    try {
        // Whatever the file holds, reading gives the stored number or the default.
        writeFile(fileBytes);
        checkIntRead(path, fileBytes);
        const std::optional<QByteArray> before = storedText(path);

        // The store's own form of the same file keeps the value and is stable.
        TSettingsFile parsed;
        parsed.parse(fileBytes);
        const QByteArray normal = parsed.toText();
        TSettingsFile reparsed;
        reparsed.parse(normal);
        FUZZ_CHECK(reparsed.toText() == normal,
                   "file \"" + fuzzShow(fileBytes) + "\" -> \"" + fuzzShow(normal) + "\" -> \""
                       + fuzzShow(reparsed.toText()) + '"');
        writeFile(normal);
        FUZZ_CHECK(storedText(path) == before,
                   "path \"" + fuzzShow(path) + "\" reads differently from \""
                       + fuzzShow(fileBytes) + "\" and its normal form \"" + fuzzShow(normal)
                       + '"');
        checkIntRead(path, normal);

        // Any bytes are stored and read back unchanged; another value stays.
        writeFile(fileBytes);
        const std::optional<QByteArray> other = storedText(OtherPath);
        RegWriteStr(path, input);
        FUZZ_CHECK(storedText(path) == input,
                   "written \"" + fuzzShow(input) + "\" at \"" + fuzzShow(path)
                       + "\", file now \"" + fuzzShow(readFile()) + '"');
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1);
        if (name.compare(OtherName, Qt::CaseInsensitive) != 0)
            FUZZ_CHECK(storedText(OtherPath) == other,
                       "writing \"" + fuzzShow(path) + "\" changed \"" + fuzzShow(OtherPath)
                           + "\"; file was \"" + fuzzShow(fileBytes) + "\", now \""
                           + fuzzShow(readFile()) + '"');

        qint32 number = 0;
        std::memcpy(&number, input.leftJustified(4, '\0').constData(), sizeof number);
        RegWriteInt(path, number);
        FUZZ_CHECK(RegReadInt(path, number == 0 ? 1 : 0) == number,
                   "integer " + QByteArray::number(number) + " at \"" + fuzzShow(path)
                       + "\", file now \"" + fuzzShow(readFile()) + '"');
        FUZZ_CHECK(storedText(path) == QByteArray::number(number),
                   "integer " + QByteArray::number(number) + " stored as \""
                       + fuzzShow(RegReadStr(path, MissingA)) + '"');
    } catch (const ERegistryError &error) {
        fuzzFail("no settings error", __FILE__, __LINE__, QByteArray(error.what()));
    }
    return 0;
}
