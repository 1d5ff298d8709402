#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The About box: program name, the version read from the program's own
// executable, the maker and the maker's web address (opened on a click).
class TFormAbout final : public QDialog
{
    Q_OBJECT
public:
    explicit TFormAbout(QWidget *parent = nullptr);   // FormCreate

    // Centres one of the box's texts in its row.
    void CenterHorizontally(QWidget *control);
    void Button1Click();
    void LabelURLClick();

    QLabel *TextName = nullptr;
    QLabel *TextVer = nullptr;
    QLabel *TextCopy = nullptr;
    QLabel *LabelURL = nullptr;
    QPushButton *Button1 = nullptr;

    // Between the web address and OK.
    static constexpr int ButtonGap = 20;

public slots:
    // Escape (and the window's close request) press OK.
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QVBoxLayout *m_layout = nullptr;   // the texts and OK, one below the other
    bool m_placed = false;
};
