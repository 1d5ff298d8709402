#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>

// How the event log of the Information window words its lines.

// The time stamp: the date in the locale's short date format, a space and
// the time in its long time format (without a time-zone name); the time part
// and its space are left out when hours, minutes and seconds are all zero.
QString LogTimeStamp(const QDateTime &when, const QLocale &locale = QLocale::system());

// The text of a log line as the box shows it: NUL bytes as "#0", the bytes
// read as UTF-8 (as Latin-1 when they are not valid UTF-8), every CR LF, CR
// or LF a line break; the stamp (or nothing), one space, then the text.
QString LogLineText(const QByteArray &text, bool stamp, const QDateTime &when,
                    const QLocale &locale = QLocale::system());
