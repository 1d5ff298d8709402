#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One per-user settings file: keys (a path of levels below the program's base
// key) holding named values, each value a byte string. Key and value names
// match without regard to letter case and keep the spelling they were created
// with. The file is text:
//
//   []                    the base key itself
//   [RS\Detect]           a key, its levels separated by backslashes
//   Name=COM3             a value of the key above
//
// Every byte of a name or value that could disturb that form (control
// characters, bytes from 0x7F up, '%', a space at either end, and in names
// also '=', '[', ']', '\') is written as %XX, so any byte string is stored
// and read back unchanged.
//
// Reading takes hand edits too: a byte-order mark at the start, blanks
// (spaces, tabs) around a line, around key levels and names and around '='
// ("[ TCP ]", "Port = 8080"). A line that begins with '[' but is no valid key
// line ("[TCP] x", "[TCP") starts a key that nothing matches: the values
// below it are ignored, never taken for the key before. Lines that fit none
// of these forms are ignored as well. Writing always gives the form above,
// and drops what reading ignored.
class TSettingsFile
{
public:
    // Reads the file. A missing file is an empty store; false (with the
    // reason) only when an existing file cannot be read.
    bool load(const QString &fileName, QString *error = nullptr);
    // Writes the whole store at once (a new file renamed over the old one,
    // so an interrupted write never leaves a torn file), creating the folder.
    bool save(const QString &fileName, QString *error = nullptr) const;

    // False when the key or the value is missing or its stored form does not
    // decode.
    bool value(const QStringList &key, const QString &name, QByteArray &value) const;
    // Creates every missing level of the key, then stores the value.
    void setValue(const QStringList &key, const QString &name, const QByteArray &value);
    bool hasKey(const QStringList &key) const;

    QByteArray toText() const;
    void parse(const QByteArray &text);

    static QByteArray escape(const QByteArray &raw, bool isName);
    // False when the text holds a malformed %XX sequence.
    static bool unescape(const QByteArray &text, QByteArray &raw);

private:
    struct Entry
    {
        QString name;
        QByteArray stored;   // escaped form, decoded on reading
    };
    struct Section
    {
        QStringList key;
        QList<Entry> entries;
    };

    int findSection(const QStringList &key) const;
    int ensureSection(const QStringList &key);

    QList<Section> m_sections;
};
