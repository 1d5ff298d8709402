#include "relay/TDistForm.h"

// The event log of the Information window (placeholder).
void TDistForm::AddLog(const QByteArray &, bool) {}
void TDistForm::BtEnumRSClick() {}
void TDistForm::BtClearClick() {}
