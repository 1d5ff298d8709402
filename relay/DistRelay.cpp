#include "relay/TDistForm.h"

// The request relay (placeholder).
void TDistForm::InitLink() {}
void TDistForm::HandleSerialData() {}
void TDistForm::HandleClientRequest(qint32) {}
void TDistForm::HandleClientClosed(qint32) {}
void TDistForm::BeginClientRequest(qint32) {}
void TDistForm::SendRequestChunk() {}
void TDistForm::ContinueSend() {}
void TDistForm::TimerEndTimer() {}
void TDistForm::TimerCheckTimer() {}
QByteArray TDistForm::NotRespondingPage() { return QByteArray(); }
QByteArray TDistForm::NotAvailablePage() { return QByteArray(); }
