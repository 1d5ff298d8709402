#include "relay/TDistForm.h"

// The device check (placeholder).
void TDistForm::StartDeviceCheck(bool) {}
void TDistForm::SendProbeChunk() {}
void TDistForm::ReportDeviceState() {}
QByteArray TDistForm::ProbeText() { return QByteArray(); }
QByteArray TDistForm::DeviceStateText(int) { return QByteArray(); }
