// The report of one checked mail to the host: viruses found and how they
// were treated, mail the audit policy recorded or blocked, keyword hits, and
// on request that a mail was scanned. Runs on the worker thread after the
// verdict was posted; it reads the record only, never the session.
#pragma once

#include "scan/MailScanInfo.h"

class CMailMonitor;

// 1 when the record was reported, 0 when nothing could be (no network
// filter service, no record). No host call's result is examined.
int ReportMail(CMailMonitor& monitor, IMailScanInfo* record);

// The keyword hits and their summary to the policy service (nothing without
// one); ReportMail calls it for a record with MAIL_STATUS_KEYWORD_HIT.
void ReportKeywords(CMailMonitor& monitor, IMailScanInfo* record);
