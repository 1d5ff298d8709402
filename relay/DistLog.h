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

// Bytes from the device (or any log text) as the program shows them, in the
// main window and in the log alike: NUL bytes as "#0", every CR LF, CR or LF
// one line break, the bytes read as UTF-8, or as Latin-1 when they are not
// valid UTF-8.
QString DecodeDeviceText(const QByteArray &text);

// The text of a log line as the box shows it: the stamp (or nothing), one
// space, then the text as DecodeDeviceText gives it.
QString LogLineText(const QByteArray &text, bool stamp, const QDateTime &when,
                    const QLocale &locale = QLocale::system());
