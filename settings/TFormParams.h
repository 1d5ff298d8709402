#pragma once

#include <QDialog>

#include <memory>

class QComboBox;
class QLineEdit;
class QLabel;
class QPushButton;
class TsvControls;

// The Settings dialog: edits the serial port, TCP port and send delay,
// remembers what was loaded, and asks before changes are thrown away. The
// serial and gateway modules fill and read its controls when they load and
// save their own settings. Shown modeless, hidden (never destroyed) when left.
class TFormParams final : public QDialog
{
    Q_OBJECT
public:
    explicit TFormParams(QWidget *parent = nullptr);   // FormCreate
    ~TFormParams() override;                          // FormDestroy

    void LoadSettings();
    void SaveSettings();

    void OnChanged();
    void BtOKClick();
    void BtSaveClick();
    void BtCancelClick();
    // Closing by the frame; canClose comes in true and may be set false.
    void FormCloseQuery(bool &canClose);

    QLabel *StaticText1 = nullptr;
    QComboBox *ComboBox_PortRS = nullptr;
    QLabel *StaticText2 = nullptr;
    QLineEdit *EditTCPPort = nullptr;
    QLabel *StaticText3 = nullptr;
    QLineEdit *EditTCPSendDelay = nullptr;
    QPushButton *BtOK = nullptr;
    QPushButton *BtSave = nullptr;
    QPushButton *BtCancel = nullptr;

    bool Modified = false;
    std::unique_ptr<TsvControls> Snapshot;
    qint32 ConfigSaved = 0;   // 1 once the settings have been saved

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;   // Escape: acts as Cancel, without asking
};
