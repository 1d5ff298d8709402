#include "relay/TDistForm.h"

#include "serial/TsvProt.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TDistForm::TDistForm(QWidget *parent)
    : QWidget(parent)
    , Memo1(new QPlainTextEdit(this))
    , BtEnumRS(new QPushButton(QStringLiteral("Available COM ports"), this))
    , BtClear(new QPushButton(QStringLiteral("Clear Log"), this))
{
    setObjectName(QStringLiteral("DistForm"));
    setWindowTitle(QStringLiteral("Information"));
    // A dialog-type window: on X11 only those are marked as belonging to
    // their owner (transient for the main window), so the desktop gives it no
    // task bar entry of its own and keeps it above the main window. It stays
    // resizable; no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    // The log keeps 200 old lines and the newest. The box's own limit drops
    // the oldest as a line is added, keeps no undo history, and frees the
    // text of what it drops; lines removed through a cursor would stay in the
    // document's text buffer for good, and the log runs for weeks.
    Memo1->setMaximumBlockCount(LogLineCount);
    // Long lines wrap at the box's width: the reason for a failure and what
    // to do about it come at a line's end, and a box scrolled sideways to
    // the end of the newest line would hide the start of every line.
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The design's sizes at least, wider where the caption needs it.
    BtEnumRS->setObjectName(QStringLiteral("BtEnumRS"));
    BtEnumRS->setMinimumSize(137, 25);
    BtClear->setObjectName(QStringLiteral("BtClear"));
    BtClear->setMinimumSize(113, 25);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(BtEnumRS);
    buttons->addWidget(BtClear);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addLayout(buttons);
    layout->addWidget(Memo1, 1);
    resize(592, 423);
    setMinimumSize(600, 450);

    connect(BtEnumRS, &QPushButton::clicked, this, &TDistForm::BtEnumRSClick);
    connect(BtClear, &QPushButton::clicked, this, &TDistForm::BtClearClick);

    // The silence that ends an answer is measured with a precise timer: a
    // coarse one may fire a few percent late and would add that to every
    // exchange.
    TimerEnd.setTimerType(Qt::PreciseTimer);
    TimerEnd.setInterval(100);
    connect(&TimerEnd, &QTimer::timeout, this, &TDistForm::TimerEndTimer);
    TimerCheck.setInterval(100);
    connect(&TimerCheck, &QTimer::timeout, this, &TDistForm::TimerCheckTimer);

    // FormCreate
    IdleTicks = 0;
    LogBusy = false;
    DeviceOnline = false;
}

TDistForm::~TDistForm() = default;
