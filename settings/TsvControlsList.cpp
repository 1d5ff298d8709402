/*
 * Keeps snapshot lines in insertion order and searches them from the front, so among duplicates
 * the earliest line is the one found.
 */
#include "settings/TsvControlsList.h"

#include "settings/TsvControls.h"

// Defined here, where TsvControls is a complete type, because unique_ptr needs that to delete it.
TsvControlsList::TsvControlsList() = default;

TsvControlsList::~TsvControlsList()
{
    Clear();
}

void TsvControlsList::Add(const QString &line, std::unique_ptr<TsvControls> nested)
{
    m_lines.push_back(Line{line, std::move(nested)});
}

int TsvControlsList::IndexOf(const QString &line) const
{
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].text.compare(line, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

void TsvControlsList::Clear()
{
    // Nested snapshots first, then the lines.
    for (Line &line : m_lines)
        line.nested.reset();
    m_lines.clear();
}
