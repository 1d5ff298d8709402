#include "relay/TDistForm.h"

// The port scan (placeholder).
void TDistForm::StartPortScan() {}
void TDistForm::OrderPortList(QStringList &) {}
void TDistForm::ScanNextPort() {}
