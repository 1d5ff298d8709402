#pragma once

class TFrmMainRSServ;
class TFormParams;
class TDistForm;
class TTCPForm;
class TRSForm;
class TFormAbout;

// Set once the user has confirmed closing; never cleared. Event handlers, the
// serial receive handler, the gateway's read and send and the event log
// return without work from then on.
extern bool AppClosing;

// One global reference per module, set while the module exists (TModules).
extern TFrmMainRSServ *FrmMainRSServ;
extern TFormParams *FormParams;
extern TDistForm *DistForm;
extern TTCPForm *TCPForm;
extern TRSForm *RSForm;
extern TFormAbout *FormAbout;

// True once AppClosing is set or the application has been told to terminate:
// the common guard of every handler that must fall silent while closing.
bool AppIsClosing();
