#include "about/TFormAbout.h"

#include "about/VersionInfo.h"
#include "platform/TShell.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
const QString MakerLine = QStringLiteral("(c) Nuvreth");
const QString MakerUrl = QStringLiteral("https://www.nuvreth.example/");

QLabel *makeText(const QString &name, const QString &caption, QWidget *parent)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    return label;
}
} // namespace

TFormAbout::TFormAbout(QWidget *parent)
    : QDialog(parent)
    , TextName(makeText(QStringLiteral("TextName"), QStringLiteral("Morvane"), this))
    , TextVer(makeText(QStringLiteral("TextVer"), QStringLiteral("Version"), this))
    , TextCopy(makeText(QStringLiteral("TextCopy"), MakerLine, this))
    , LabelURL(makeText(QStringLiteral("LabelURL"), MakerUrl, this))
    , Button1(new QPushButton(QStringLiteral("OK"), this))
{
    setObjectName(QStringLiteral("FormAbout"));
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);

    QFont bold = TextName->font();
    bold.setBold(true);
    TextName->setFont(bold);
    QPalette blue = LabelURL->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    LabelURL->setPalette(blue);
    LabelURL->setCursor(Qt::PointingHandCursor);
    LabelURL->installEventFilter(this);

    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setMinimumSize(75, 25);
    Button1->setDefault(true);
    Button1->setFocus();
    connect(Button1, &QPushButton::clicked, this, &TFormAbout::Button1Click);

    // The design's rows: the four texts 15 pixels apart from 24 down, OK
    // right below them, set off a little more; the box 272 wide at least
    // (the strut), as large as its texts need and no taller, so that no gap
    // opens between the texts and OK. A fixed frame like a dialog's.
    m_layout = new QVBoxLayout;
    m_layout->setSpacing(15);
    for (QLabel *label : {TextName, TextVer, TextCopy, LabelURL})
        m_layout->addWidget(label);
    m_layout->addSpacing(ButtonGap - m_layout->spacing());
    m_layout->addWidget(Button1, 0, Qt::AlignHCenter);
    m_layout->addStrut(272 - 24 - 24);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 20);
    outer->addLayout(m_layout);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    // FormCreate: the version comes from the executable file itself.
    const TFileVersionInfo info = ReadVersionInfo(QCoreApplication::applicationFilePath());
    TextVer->setText(QStringLiteral("Version: ") + info.FileVersion);
    CenterHorizontally(TextName);
    CenterHorizontally(TextVer);
    CenterHorizontally(TextCopy);
    CenterHorizontally(LabelURL);
}

void TFormAbout::CenterHorizontally(QWidget *control)
{
    // The text keeps its own width and sits in the middle of its row; a text
    // wider than the box makes the box wider, so it is never cut.
    m_layout->setAlignment(control, Qt::AlignHCenter);
}

void TFormAbout::Button1Click()
{
    hide();
}

void TFormAbout::LabelURLClick()
{
    ShellOpen(LabelURL->text());
}

void TFormAbout::reject()
{
    Button1->click();
}

bool TFormAbout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == LabelURL && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        LabelURLClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TFormAbout::showEvent(QShowEvent *event)
{
    // Opened centred on the desktop the first time; where the user leaves it
    // after that.
    if (!m_placed) {
        m_placed = true;
        if (const QScreen *screen = this->screen())
            move(screen->availableGeometry().center() - rect().center());
    }
    QDialog::showEvent(event);
}
