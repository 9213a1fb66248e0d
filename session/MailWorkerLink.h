// The narrow way a session reaches the worker thread: it hands over its
// captured mail and learns nothing else about the plug-in object.
#pragma once

#include <windows.h>

class CMailConnect;

// Thread messages between the socket thread and the worker thread.
enum : UINT {
    WM_MAIL_CHECKED = WM_USER + 1,   // 1025, worker -> socket thread: wParam session, lParam verdict
    WM_MAIL_CAPTURED = WM_USER + 2,  // 1026, socket thread -> worker: wParam session
};

class IMailWorkerLink {
public:
    // Posts WM_MAIL_CAPTURED for the session if the worker thread runs.
    // Nonzero when posted; the caller has already taken the worker's reference.
    virtual BOOL PostMailToWorker(CMailConnect* session) = 0;
protected:
    ~IMailWorkerLink() = default;
};
