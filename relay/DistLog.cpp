/*
 * Builds the event log's lines and adds them to the log box and stderr. A line passes from the
 * time stamp and the decoding of its bytes to AddLog, which lets one call through at a time by
 * means of LogBusy. The port list goes to the box directly, between two blank lines made by
 * AddLog.
 */
#include "relay/DistLog.h"

#include "app/AppGlobals.h"
#include "platform/TApplication.h"
#include "platform/TDialogs.h"
#include "relay/TDistForm.h"
#include "serial/EnumDevices.h"

#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QTextCursor>

namespace {

// The long time format without its time-zone field, which the locale adds
// but a log line has no use for.
QString timeFormatWithoutZone(const QString &format)
{
    QString out;
    bool quoted = false;
    for (const QChar c : format) {
        // Quoted text in a format is literal, so its letters t stay: "HH:mm:ss t" becomes
        // "HH:mm:ss", the blank left over going in simplified().
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (!quoted && c == QLatin1Char('t'))
            continue;
        out += c;
    }
    return out.simplified();
}

// Clears LogBusy when AddLog ends, also by an exception.
class TBusyMark
{
public:
    explicit TBusyMark(bool &flag) : m_flag(flag) { m_flag = true; }
    ~TBusyMark() { m_flag = false; }
    TBusyMark(const TBusyMark &) = delete;
    TBusyMark &operator=(const TBusyMark &) = delete;

private:
    bool &m_flag;
};

} // namespace

QString LogTimeStamp(const QDateTime &when, const QLocale &locale)
{
    const QString date = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime time = when.time();
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return date;
    return date + QLatin1Char(' ')
           + locale.toString(time, timeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
}

QString DecodeDeviceText(const QByteArray &text)
{
    QByteArray bytes = text;
    bytes.replace(QByteArray(1, '\0'), QByteArrayLiteral("#0"));
    // Pairs go before single CRs, or "a\r\nb" would get two line breaks.
    bytes.replace("\r\n", "\n");
    bytes.replace('\r', '\n');
    // Stateless makes a sequence cut off at the end an error too, so such text is read as Latin-1
    // as a whole.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : decoded;
}

QString LogLineText(const QByteArray &text, bool stamp, const QDateTime &when, const QLocale &locale)
{
    return (stamp ? LogTimeStamp(when, locale) : QString()) + QLatin1Char(' ')
           + DecodeDeviceText(text);
}

void TDistForm::AddLog(const QByteArray &text, bool stamp)
{
    if (AppIsClosing())
        return;
    // Reached when a call comes in while another is still running; its text is dropped. The mark
    // is set only below, so this return leaves the outer call's flag alone.
    if (LogBusy) {
        MessageDlg(QStringLiteral("Error (1)"), TMsgDlgType::Error, {TMsgDlgBtn::OK});
        return;
    }
    TBusyMark busy(LogBusy);
    const QString line = LogLineText(text, stamp, QDateTime::currentDateTime());
    WriteStderrLine(line);
    if (!Memo1)
        return;
    // The box's own limit of 201 lines (TDistForm) drops the oldest as this
    // one is added: 200 old lines and the new one.
    Memo1->appendPlainText(line);
    // Moving the caret to the end makes the box scroll to the new line.
    QTextCursor caret = Memo1->textCursor();
    caret.movePosition(QTextCursor::End);
    Memo1->setTextCursor(caret);
    Memo1->ensureCursorVisible();
}

void TDistForm::BtEnumRSClick()
{
    const std::unique_ptr<QStringList> ports = EnumComPorts();
    // Empty text without a stamp gives a line of one space. If the ports cannot be listed, this
    // line is all that is added.
    AddLog(QByteArray(), false);
    if (!ports)
        return;
    for (const QString &port : *ports)
        Memo1->appendPlainText(port);
    AddLog(QByteArray(), false);
}

void TDistForm::BtClearClick()
{
    Memo1->clear();
}
