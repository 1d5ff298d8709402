#include "relay/TDistForm.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "platform/TMessageQueue.h"
#include "serial/EnumDevices.h"
#include "serial/TRSForm.h"
#include "settings/SettingsGuard.h"
#include "settings/TFormParams.h"

#include <QComboBox>
#include <QPlainTextEdit>

#include <algorithm>

// The port scan: probes every present port in a preferred order, stops at
// the first full success and selects the port that answered best.

namespace {

const QString UsbMarker = QStringLiteral("USB");
const QString ComPrefix = QStringLiteral("COM");

QString lineName(const QString &line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? line : line.left(eq);
}

QString lineValue(const QString &line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.mid(eq + 1);
}

} // namespace

void TDistForm::OrderPortLines(QStringList &list, const QString &currentPort, bool currentFirst)
{
    const auto rank = [&](const QString &line) {
        if (currentFirst && lineName(line) == currentPort)
            return 0;
        if (line.contains(UsbMarker, Qt::CaseInsensitive))
            return 1;
        return 2;
    };
    // Passes over neighbouring pairs until one makes no exchange: equal
    // ranks never swap, so each group keeps the enumeration's order.
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (qsizetype i = 0; i + 1 < list.size(); ++i) {
            if (rank(list.at(i + 1)) < rank(list.at(i))) {
                list.swapItemsAt(i, i + 1);
                exchanged = true;
            }
        }
    }
    const bool listed = std::any_of(list.cbegin(), list.cend(), [&](const QString &line) {
        return lineName(line) == currentPort;
    });
    if (!listed)
        list.append(currentPort + QStringLiteral("=User settings (") + currentPort
                    + QLatin1Char(')'));
}

void TDistForm::OrderPortList(QStringList &list)
{
    const bool saved = FormParams && FormParams->ConfigSaved > 0;
    OrderPortLines(list, RSForm->DeviceName(), saved);
}

void TDistForm::StartPortScan()
{
    if (ScanState == 1)
        return;
    ScanState = 1;
    PortList.clear();
    BestIndex = 0;
    DeviceState = 0;
    BestState = 0;
    // A probe still waiting from before would keep every step of the scan
    // from starting its own (a check asked for while one waits adds none),
    // and the scan gives precedence to its steps over a waiting probe: the
    // scan would pass over every port unprobed. The scan checks the device
    // itself, so the waiting probe is dropped.
    ProbeBuf.clear();
    ReopenBeforeProbe = false;

    if (std::unique_ptr<QStringList> ports = EnumComPorts())
        PortList = *ports;
    OrderPortList(PortList);

    for (const QString &line : std::as_const(PortList))
        Memo1->appendPlainText(line);
    AddLog(QByteArray(), false);

    ScanIndex = 0;
    ScanNextPort();
}

void TDistForm::ScanNextPort()
{
    if (DeviceState == 1)
        return;

    if (ScanIndex < PortList.size()) {
        if (!LineFree())
            return;
        ++ScanIndex;
        ScanState = 1;
        RSForm->OpenPort(lineName(PortList.at(ScanIndex - 1)));
        // A check asked for meanwhile ("Check Device" during the scan) would
        // keep this step from probing its own port: every port the scan
        // visits is probed, and the waiting probe is dropped.
        ProbeBuf.clear();
        ReopenBeforeProbe = false;
        StartDeviceCheck(false);
        return;
    }

    ScanState = 2;
    if (BestIndex > 0 && BestIndex <= PortList.size() && BestState >= 4) {
        const QString line = PortList.at(BestIndex - 1);
        const QString name = lineName(line);
        const QString upper = name.toUpper();
        const QString digits = upper.startsWith(ComPrefix) ? upper.mid(ComPrefix.size()) : QString();
        const bool wholeNumber = !digits.isEmpty() && digits.size() <= 9
            && std::all_of(digits.cbegin(), digits.cend(),
                           [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
        const int n = wholeNumber ? digits.toInt() : 0;
        // The settings' port choice holds COM1..COM255; a port beyond it
        // cannot be selected there, so such a result changes nothing, like a
        // name of any other form.
        if (n > 0 && n <= FormParams->ComboBox_PortRS->count()) {
            FormParams->ComboBox_PortRS->setCurrentIndex(n - 1);
            RSForm->DetectedPort = n;
            RSForm->DetectedName = name.toUtf8();
            for (const QString &other : std::as_const(PortList)) {
                if (lineName(other).compare(name, Qt::CaseInsensitive) == 0) {
                    RSForm->DetectedDescription = lineValue(other).toUtf8();
                    break;
                }
            }
            // A store that cannot be written loses the choice, not the scan.
            GuardSettingsStore([] { FormParams->SaveSettings(); });
            // The same adapter keeps this name whatever the plugging order.
            RSForm->PinByIdentity(name);
        }
    }
    RSForm->ClosePort();
    RSForm->OpenSelectedPort();
    PostMessageToMain(WM_SV_SCAN_DONE, 0, 0);
}
