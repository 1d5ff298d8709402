#pragma once

// The event messages through which the modules talk to the main window.
// The numbers sit above the platform's user base of 1024.
constexpr int WM_SV_RESTART      = 1024 + 501; // settings saved: reopen port and listener
constexpr int WM_SV_RS_DATA      = 1024 + 502; // serial chunk queued; wParam = channel
constexpr int WM_SV_RS_TXEMPTY   = 1024 + 503; // serial transmit buffer empty; wParam = channel
constexpr int WM_SV_TCP_DATA     = 1024 + 504; // request bytes received; wParam = client id
constexpr int WM_SV_TCP_ACCEPT   = 1024 + 505; // connection accepted
constexpr int WM_SV_TCP_CLOSED   = 1024 + 506; // connection closed; wParam = client id
constexpr int WM_SV_DEVICE_STATE = 1024 + 507; // device check result (sent, not posted)
constexpr int WM_SV_SCAN_DONE    = 1024 + 508; // port scan finished
constexpr int WM_SV_SHOW         = 1024 + 509; // a second instance asks to be shown
