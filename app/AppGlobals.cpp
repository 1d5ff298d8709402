/*
 * Defines the state shared across the program: module pointers, null at first, and the test for
 * closing.
 */
#include "app/AppGlobals.h"

#include "platform/TApplication.h"

bool AppClosing = false;

TFrmMainRSServ *FrmMainRSServ = nullptr;
TFormParams *FormParams = nullptr;
TDistForm *DistForm = nullptr;
TTCPForm *TCPForm = nullptr;
TRSForm *RSForm = nullptr;
TFormAbout *FormAbout = nullptr;

bool AppIsClosing()
{
    return AppClosing || ApplicationTerminated();
}
