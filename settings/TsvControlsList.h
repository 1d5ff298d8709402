#pragma once

#include <QString>

#include <memory>
#include <vector>

class TsvControls;

// The lines of one control snapshot, "Name=Value", each with an optional
// nested snapshot that the list owns. Unsorted; duplicates are kept. Look-ups
// compare whole lines without regard to letter case.
class TsvControlsList
{
public:
    TsvControlsList();
    ~TsvControlsList();   // frees every nested snapshot with its line
    TsvControlsList(const TsvControlsList &) = delete;
    TsvControlsList &operator=(const TsvControlsList &) = delete;

    // Appends a line; the list takes the nested snapshot (may be null).
    void Add(const QString &line, std::unique_ptr<TsvControls> nested = nullptr);
    // Index of the first line equal to the given one, letter case ignored;
    // -1 when there is none.
    int IndexOf(const QString &line) const;
    int Count() const { return int(m_lines.size()); }
    const QString &Strings(int index) const { return m_lines.at(size_t(index)).text; }
    // The nested snapshot of a line, or null.
    TsvControls *Objects(int index) const { return m_lines.at(size_t(index)).nested.get(); }
    void Clear();

private:
    struct Line
    {
        QString text;
        std::unique_ptr<TsvControls> nested;
    };
    std::vector<Line> m_lines;
};
