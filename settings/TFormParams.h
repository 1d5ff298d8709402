#pragma once

#include <QDialog>

#include <memory>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QLabel;
class QPushButton;
class TsvControls;

// The Settings dialog: edits the serial port (and whether Connect pins the
// adapter it finds), TCP port, send delay, how answers end and where the
// gateway listens, remembers what was loaded, and asks before changes are
// thrown away. The serial and gateway modules fill and read its controls
// when they load and save their own settings. Shown modeless, hidden (never
// destroyed) when left. Laid out by the fonts in use: a form of caption and
// field rows, the buttons below in the platform's order.
class TFormParams final : public QDialog
{
    Q_OBJECT
public:
    explicit TFormParams(QWidget *parent = nullptr);   // FormCreate
    ~TFormParams() override;                          // FormDestroy

    // The serial, gateway and relay modules load their settings into the
    // controls, "Config\Saved" is read, a new snapshot is taken and Modified
    // is cleared.
    void LoadSettings();
    // The serial, gateway and relay modules store what the controls hold
    // (and show the values as stored), "Config\Saved" becomes 1, a new snapshot is taken
    // and Modified is cleared. Restarts nothing.
    void SaveSettings();

    void OnChanged();
    // Save, then ask the main window to reopen the port and the listener.
    // When the settings store fails, its error box is shown, nothing is
    // restarted and the dialog stays open with the changes.
    void BtOKClick();       // ... and hide
    void BtSaveClick();     // ... and stay open
    void BtCancelClick();   // reload the stored values and hide; posts nothing
    // Closing by the frame; canClose comes in true and may be set false.
    // Asks "Do you want to save changes?" only when a change is left that the
    // snapshot confirms.
    void FormCloseQuery(bool &canClose);

    // Sizes the port box to its longest item, so that the closed box shows
    // the whole text; the rest of the dialog follows.
    void FitPortBox();

    QLabel *StaticText1 = nullptr;
    QComboBox *ComboBox_PortRS = nullptr;
    // "RS\AutoPin", filled by the serial module: a scan that finds the
    // device on a USB adapter pins the port's name to it.
    QCheckBox *CheckBoxAutoPin = nullptr;
    QLabel *StaticText2 = nullptr;
    QLineEdit *EditTCPPort = nullptr;
    QLabel *StaticText3 = nullptr;
    QLineEdit *EditTCPSendDelay = nullptr;
    QLabel *StaticText5 = nullptr;
    // "Relay\Fast", filled by the relay: answers end after the send delay
    // (0), by their framing (1), automatically (2).
    QComboBox *ComboBoxFast = nullptr;
    QLabel *StaticText4 = nullptr;
    // "TCP\Listen", filled by the gateway: every interface (0) or this
    // computer only (1).
    QComboBox *ComboBoxListen = nullptr;
    QPushButton *BtOK = nullptr;
    QPushButton *BtSave = nullptr;
    QPushButton *BtCancel = nullptr;
    // The label and field rows above the buttons, one row per setting.
    QFormLayout *FieldsLayout = nullptr;

    bool Modified = false;
    std::unique_ptr<TsvControls> Snapshot;   // values at the last load or save
    qint32 ConfigSaved = 0;   // 1 once the settings have been saved

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void reject() override;   // Escape: acts as Cancel, without asking

private:
    bool saveAndRestart();    // false when the store could not be written
};
