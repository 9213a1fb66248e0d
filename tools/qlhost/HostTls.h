// The reference host's side of mail over TLS: its CA (made once, with
// OpenSSL, in the host's data folder, or taken from the configuration), the
// hand-over of the TLS settings to the plug-in, and the report object the
// plug-in tells TLS failures to.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include <functional>
#include <string>

#include "tools/qlhost/HostConfig.h"
#include "tools/qlhost/HostServices.h"
#include "tools/qlhost/MailReport.h"

namespace qlhost {

// The CA the plug-in signs the certificates it shows mail clients with.
struct HostCa {
    std::wstring strCertPath, strKeyPath;
    std::string strCertPem, strKeyPem;
    std::string strSubject;     // e.g. "CN=qlhost mail proxy CA ..."
    std::string strFingerprint; // SHA-256, hex with colons
    bool bMadeNow = false;      // made on this run
};

// The CA of config.tls (both files named) or the one in folder
// (qlhost-ca.pem and qlhost-ca.key), made there when it is not yet: an
// ECDSA P-256 key and a self-signed certificate for ten years. The key file
// is made readable by the current user only. False with the reason in error.
bool LoadOrMakeCa(const TlsConfig& config, const std::wstring& folder, HostCa& ca, std::string& error);

// What to tell the user so that Windows trusts the CA.
std::string TrustAdvice(const HostCa& ca);

// Hands the TLS settings (off, or on with the CA, the extra roots of the
// configuration and the lowest version) to the plug-in through its optional
// TLS interface. S_OK, E_NOINTERFACE for a plug-in without one, or what
// SetTlsSettings answered; the reason in error.
HRESULT HandOverTls(IUnknown* plugin, const TlsConfig& config, const HostCa* ca, std::string& error);

// IMailTlsReport, which the network filter answers for: each failure is one
// JSON line of the report and one console line.
class CHostTlsReport : public CHostObject<qldk::qlcom::IMailTlsReport> {
public:
    CHostTlsReport(CReportBook& book, Logger log) : m_book(book), m_log(std::move(log)) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, qldk::qlcom::IID_IMailTlsReport, ppv);
    }
    HRESULT __stdcall ReportTlsFailure(const qldk::qlcom::TlsFailureRecord* record) override;

private:
    CReportBook& m_book;
    Logger m_log;
};

// The name of a MAIL_TLS_FAIL_* reason, for the report.
const char* TlsReasonName(uint32_t reason);

}  // namespace qlhost
