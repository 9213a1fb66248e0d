// The narrow way a session reaches the worker thread: it hands over its
// captured mail and learns nothing else about the plug-in object.
#pragma once

#include <windows.h>

#include <memory>

#include "net/TlsContext.h"
#include "scan/MailStatus.h"

class CMailConnect;

// Thread messages between the socket thread and the worker thread.
enum : UINT {
    WM_MAIL_CHECKED = WM_USER + 1,   // 1025, worker -> socket thread: wParam session, lParam verdict (MAIL_VERDICT_*)
    WM_MAIL_CAPTURED = WM_USER + 2,  // 1026, socket thread -> worker: wParam session
};

// The verdict a session gives itself when its mail could not be handed to
// the worker (the thread is gone or its queue is full): the mail was never
// checked, so it is neither delivered nor refused as blocked; the client
// hears the protocol's temporary error.
enum : int { MAIL_VERDICT_NOT_HANDED_OVER = -1 };

class IMailWorkerLink {
public:
    // Posts WM_MAIL_CAPTURED for the session if the worker thread runs.
    // Nonzero when posted; the caller has already taken the worker's reference.
    virtual BOOL PostMailToWorker(CMailConnect* session) = 0;
    // The TLS settings in force for a session that begins now; null while
    // TLS is off.
    virtual std::shared_ptr<qlmail::CTlsContext> TlsContextNow() { return nullptr; }
    // Tells the host of a failed TLS connection (socket thread; side is
    // MAIL_TLS_SIDE_*).
    virtual void ReportTlsFailure(CMailConnect* session, DWORD side, const qlmail::TlsFailure& failure) {}
protected:
    ~IMailWorkerLink() = default;
};
