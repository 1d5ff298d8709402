// The port directory's name mapping (TPortDirectory): COM names, the fixed
// numbering of device nodes, and the lookup of a node's COM name with no
// explicit link present.
//
// Input: UTF-8 text, used as a COM name and as a device node.
//
// Checked once at start: every COM1..COM255 reads back as its number in any
// letter case; COM1..COM176 map to a device node that maps back to the same
// number, COM177..COM255 to none.
// Checked on every input: a text that comNumber accepts is exactly "COM"
// and its number in some letter case, anything else gives 0; a node that
// automaticComNumber accepts is the node of that number (with or without
// "/dev/"); comNameFor gives that number's COM name, or nothing.
#include "platform/TPortDirectory.h"

#include "FuzzCheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

constexpr int LastPort = 255;
constexpr int LastAutomaticPort = 176;

QTemporaryDir *ConfigHome = nullptr;

void checkWholeTable()
{
    for (int n = 1; n <= LastPort; ++n) {
        const QString name = TPortDirectory::comName(n);
        const QByteArray context = "COM number " + QByteArray::number(n);
        FUZZ_CHECK(name == QStringLiteral("COM") + QString::number(n), context);
        FUZZ_CHECK(TPortDirectory::comNumber(name) == n, context);
        FUZZ_CHECK(TPortDirectory::comNumber(name.toLower()) == n, context);
        FUZZ_CHECK(TPortDirectory::comNumber(QStringLiteral("cOm") + QString::number(n)) == n,
                   context);
        const QString node = TPortDirectory::automaticDeviceNode(n);
        if (n <= LastAutomaticPort) {
            FUZZ_CHECK(node.startsWith(QStringLiteral("/dev/")), context + " -> " + fuzzShow(node));
            FUZZ_CHECK(TPortDirectory::automaticComNumber(node) == n, context + " -> " + fuzzShow(node));
            FUZZ_CHECK(TPortDirectory::automaticComNumber(node.mid(5)) == n, context);
        } else {
            FUZZ_CHECK(node.isEmpty(), context + " -> " + fuzzShow(node));
        }
    }
    for (const int n : {0, -1, 256, 1000})
        FUZZ_CHECK(TPortDirectory::automaticDeviceNode(n).isEmpty(),
                   "COM number " + QByteArray::number(n));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An empty configuration folder: no explicit links.
    ConfigHome = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/morvane-fuzz-XXXXXX"));
    if (!ConfigHome->isValid())
        std::abort();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigHome->path()));
    std::atexit([] { delete ConfigHome; });
    checkWholeTable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray context = "text \"" + fuzzShow(text) + '"';

    const int n = TPortDirectory::comNumber(text);
    FUZZ_CHECK(n >= 0 && n <= LastPort, context);
    if (n > 0) {
        const QString name = TPortDirectory::comName(n);
        FUZZ_CHECK(text.size() == name.size() && text.compare(name, Qt::CaseInsensitive) == 0,
                   context + " -> " + QByteArray::number(n));
    } else {
        // No spelling of a real COM name is refused.
        const QString upper = text.toUpper();
        bool plain = upper.startsWith(QStringLiteral("COM")) && upper.size() == text.size();
        const QString digits = upper.mid(3);
        bool ok = false;
        const int value = digits.toInt(&ok);
        plain = plain && ok && value >= 1 && value <= LastPort
                && digits == QString::number(value) && upper.left(3).compare(text.left(3), Qt::CaseInsensitive) == 0;
        FUZZ_CHECK(!plain, context + " -> 0");
    }

    const int automatic = TPortDirectory::automaticComNumber(text);
    FUZZ_CHECK(automatic >= 0 && automatic <= LastAutomaticPort, context);
    if (automatic > 0) {
        const QString node = TPortDirectory::automaticDeviceNode(automatic);
        const QString full = text.startsWith(QStringLiteral("/dev/")) ? text
                                                                      : QStringLiteral("/dev/") + text;
        FUZZ_CHECK(node == full, context + " -> " + QByteArray::number(automatic) + " -> "
                                     + fuzzShow(node));
    }

    const QString expectedName = automatic > 0 ? TPortDirectory::comName(automatic) : QString();
    const QString found = TPortDirectory::comNameFor(text);
    FUZZ_CHECK(found == expectedName, context + " -> \"" + fuzzShow(found) + '"');
    return 0;
}
