// What a check found, as the record of the mail keeps it (the status of
// IMailScanInfo, a set of bits), and the verdict the worker gives the
// session for it.
#pragma once

#include <cstdint>

// The record's status bits. The virus scan writes its value whole (each
// write replaces the one before); the filtering pass adds its bits to what
// it finds.
enum : uint32_t {
    MAIL_STATUS_NONE = 0,                // checked, nothing found: not reported
    MAIL_STATUS_UNCHECKED = 0x01,        // the worker's value until a check ends: not reported
    MAIL_STATUS_AUDIT_RECORDED = 0x02,   // an audit policy with a record-only action matched
    MAIL_STATUS_BLOCKED = 0x04,          // an audit policy or a blocking keyword: the mail is refused
    MAIL_STATUS_VIRUS_REMOVAL = 0x08,    // a virus was found and its removal requested
    MAIL_STATUS_VIRUS_KEPT = 0x10,       // a virus was found and left in (no removal wanted)
    MAIL_STATUS_KEYWORD_HIT = 0x20,      // a keyword rule matched
    MAIL_STATUS_KEYWORD_MASKED = 0x40,   // keywords were masked in the mail; not reported by itself
    MAIL_STATUS_REPORT_EVERY = 0x80,     // every scanned mail is reported (report mode 2)
};

// Bits read together.
enum : uint32_t {
    // What an audit policy sets.
    MAIL_STATUS_AUDIT = MAIL_STATUS_AUDIT_RECORDED | MAIL_STATUS_BLOCKED,
    // What a found virus sets.
    MAIL_STATUS_VIRUS = MAIL_STATUS_VIRUS_REMOVAL | MAIL_STATUS_VIRUS_KEPT,
    // A mail with any of these is reported to the host.
    MAIL_STATUS_REPORTABLE = MAIL_STATUS_AUDIT | MAIL_STATUS_VIRUS | MAIL_STATUS_KEYWORD_HIT | MAIL_STATUS_REPORT_EVERY,
};
static_assert(MAIL_STATUS_REPORTABLE == 0xBE, "the reportable bits");

// The verdict the worker posts for a checked mail (the lParam of
// WM_MAIL_CHECKED). An SMTP session relays or refuses the mail by it. A POP3
// session delivers the file as the check left it (its notice in place of a
// blocked mail's text) and is refused only a mail whose checked form could
// not be written.
enum : int {
    MAIL_VERDICT_REFUSE = 0,
    MAIL_VERDICT_DELIVER = 1,
};
