#include "about/TFormAbout.h"

#include "about/VersionInfo.h"
#include "platform/TShell.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>

namespace {
const QString MakerLine = QStringLiteral("(c) Nuvreth");
const QString MakerUrl = QStringLiteral("https://www.nuvreth.example/");

QLabel *makeText(const QString &name, const QString &caption, QRect place, QWidget *parent)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(place);
    return label;
}
} // namespace

TFormAbout::TFormAbout(QWidget *parent)
    : QDialog(parent)
    , TextName(makeText(QStringLiteral("TextName"), QStringLiteral("Morvane"), {24, 24, 48, 17}, this))
    , TextVer(makeText(QStringLiteral("TextVer"), QStringLiteral("Version"), {24, 56, 39, 17}, this))
    , TextCopy(makeText(QStringLiteral("TextCopy"), MakerLine, {24, 88, 150, 17}, this))
    , LabelURL(makeText(QStringLiteral("LabelURL"), MakerUrl, {24, 120, 125, 13}, this))
    , Button1(new QPushButton(QStringLiteral("OK"), this))
{
    setObjectName(QStringLiteral("FormAbout"));
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(272, 213);

    QFont bold = TextName->font();
    bold.setBold(true);
    TextName->setFont(bold);
    QPalette blue = LabelURL->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    LabelURL->setPalette(blue);
    LabelURL->setCursor(Qt::PointingHandCursor);
    LabelURL->installEventFilter(this);

    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(99, 168, 75, 25);
    Button1->setDefault(true);
    Button1->setFocus();
    connect(Button1, &QPushButton::clicked, this, &TFormAbout::Button1Click);

    // FormCreate: the version comes from the executable file itself.
    const TFileVersionInfo info = ReadVersionInfo(QCoreApplication::applicationFilePath());
    TextVer->setText(QStringLiteral("Version: ") + info.FileVersion);
    // The texts size themselves to their captions, keeping their place.
    for (QLabel *label : {TextName, TextVer, TextCopy, LabelURL})
        label->resize(label->sizeHint().width(), label->height());
    CenterHorizontally(TextName);
    CenterHorizontally(TextVer);
    CenterHorizontally(TextCopy);
    CenterHorizontally(LabelURL);
}

void TFormAbout::CenterHorizontally(QWidget *control)
{
    const int d = frameGeometry().width() - control->width();
    if (d > 0)
        control->move(d / 2, control->y());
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
