#include "about/TFormAbout.h"

#include <QLabel>
#include <QPushButton>

// Placeholder until the About box is built.
TFormAbout::TFormAbout(QWidget *parent)
    : QDialog(parent)
    , TextName(new QLabel(QStringLiteral("Morvane"), this))
    , TextVer(new QLabel(QStringLiteral("Version"), this))
    , TextCopy(new QLabel(this))
    , LabelURL(new QLabel(this))
    , Button1(new QPushButton(QStringLiteral("OK"), this))
{
    setWindowTitle(QStringLiteral("About"));
}

void TFormAbout::CenterHorizontally(QWidget *) {}
void TFormAbout::Button1Click() { hide(); }
void TFormAbout::LabelURLClick() {}
