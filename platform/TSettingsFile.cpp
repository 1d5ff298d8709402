#include "platform/TSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool sameKey(const QStringList &a, const QStringList &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (!sameName(a.at(i), b.at(i)))
            return false;
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Blanks are spaces and tabs: what a hand edit leaves around names, keys
// and '='.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimBlanks(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

void appendEscaped(QByteArray &out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

// A value's text as read from a hand-edited file, with raw control bytes
// escaped: they mean the same when read, and a carriage return left at the
// end of the value is no longer taken for part of the line end once the
// file is written anew.
QByteArray escapeControls(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            appendEscaped(out, c);
        else
            out += ch;
    }
    return out;
}

bool decodeName(const QByteArray &text, QString &name)
{
    QByteArray raw;
    if (!TSettingsFile::unescape(text, raw))
        return false;
    // A name may begin with U+FEFF like with any other character: it is not
    // a byte-order mark to be skipped here (that only stands before the file).
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    name = decoder(raw);
    return true;
}

} // namespace

QByteArray TSettingsFile::escape(const QByteArray &raw, bool isName)
{
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        const auto c = static_cast<unsigned char>(ch);
        // A space at either end is escaped, as reading drops blanks there.
        const bool edgeSpace = c == ' ' && (i == 0 || i == raw.size() - 1);
        const bool special = c < 0x20 || c >= 0x7F || c == '%' || edgeSpace
                             || (isName && (c == '=' || c == '[' || c == ']' || c == '\\'));
        if (special)
            appendEscaped(out, c);
        else
            out += ch;
    }
    return out;
}

bool TSettingsFile::unescape(const QByteArray &text, QByteArray &raw)
{
    raw.clear();
    raw.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            raw += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        raw += char(high * 16 + low);
        i += 2;
    }
    return true;
}

void TSettingsFile::parse(const QByteArray &text)
{
    m_sections.clear();
    // A byte-order mark, as some editors put in front of a UTF-8 file.
    const qsizetype start = text.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    int current = -1;   // entries before the first valid key line are ignored
    for (QByteArray line : text.mid(start).split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = trimBlanks(line);
        if (trimmed.startsWith('[')) {
            // Whatever follows a line that opens a key belongs to that key or,
            // when the line is no valid key, to none: never to the key before.
            current = -1;
            if (!trimmed.endsWith(']') || trimmed.size() < 2)
                continue;
            QStringList key;
            bool ok = true;
            const QByteArray inner = trimBlanks(trimmed.mid(1, trimmed.size() - 2));
            if (!inner.isEmpty()) {
                for (const QByteArray &part : inner.split('\\')) {
                    QString level;
                    const QByteArray name = trimBlanks(part);
                    if (name.isEmpty() || !decodeName(name, level) || level.isEmpty()) {
                        ok = false;
                        break;
                    }
                    key.append(level);
                }
            }
            if (ok)
                current = ensureSection(key);
            continue;
        }
        const qsizetype eq = trimmed.indexOf('=');
        if (eq < 0 || current < 0)
            continue;
        QString name;
        if (!decodeName(trimBlanks(trimmed.left(eq)), name))
            continue;
        QList<Entry> &entries = m_sections[current].entries;
        bool known = false;
        for (const Entry &e : entries)
            known = known || sameName(e.name, name);
        if (!known)   // a repeated name: the first one counts, as on reading
            entries.append(Entry{name, escapeControls(trimBlanks(trimmed.mid(eq + 1)))});
    }
}

QByteArray TSettingsFile::toText() const
{
    QByteArray text;
    for (const Section &section : m_sections) {
        QByteArrayList levels;
        for (const QString &level : section.key)
            levels.append(escape(level.toUtf8(), true));
        text += '[' + levels.join('\\') + "]\n";
        for (const Entry &e : section.entries)
            text += escape(e.name.toUtf8(), true) + '=' + e.stored + '\n';
    }
    return text;
}

bool TSettingsFile::load(const QString &fileName, QString *error)
{
    m_sections.clear();
    QFile file(fileName);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = fileName + QStringLiteral(": ") + file.errorString();
        return false;
    }
    parse(file.readAll());
    return true;
}

bool TSettingsFile::save(const QString &fileName, QString *error) const
{
    const QString folder = QFileInfo(fileName).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create the folder ") + folder;
        return false;
    }
    QSaveFile file(fileName);
    const QByteArray text = toText();
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = fileName + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

int TSettingsFile::findSection(const QStringList &key) const
{
    for (int i = 0; i < m_sections.size(); ++i)
        if (sameKey(m_sections.at(i).key, key))
            return i;
    return -1;
}

int TSettingsFile::ensureSection(const QStringList &key)
{
    // Every level above the key exists as a key of its own, as in the registry.
    int index = -1;
    for (int depth = 1; depth <= key.size(); ++depth) {
        const QStringList level = key.mid(0, depth);
        index = findSection(level);
        if (index < 0) {
            m_sections.append(Section{level, {}});
            index = int(m_sections.size()) - 1;
        }
    }
    if (key.isEmpty()) {
        index = findSection(key);
        if (index < 0) {
            m_sections.append(Section{key, {}});
            index = int(m_sections.size()) - 1;
        }
    }
    return index;
}

bool TSettingsFile::hasKey(const QStringList &key) const
{
    return findSection(key) >= 0;
}

bool TSettingsFile::value(const QStringList &key, const QString &name, QByteArray &value) const
{
    const int index = findSection(key);
    if (index < 0)
        return false;
    for (const Entry &e : m_sections.at(index).entries)
        if (sameName(e.name, name))
            return unescape(e.stored, value);
    return false;
}

void TSettingsFile::setValue(const QStringList &key, const QString &name, const QByteArray &value)
{
    Section &section = m_sections[ensureSection(key)];
    const QByteArray stored = escape(value, false);
    for (Entry &e : section.entries) {
        if (sameName(e.name, name)) {
            e.stored = stored;
            return;
        }
    }
    section.entries.append(Entry{name, stored});
}
