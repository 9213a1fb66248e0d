#include "tools/qlhost/HostTls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace qldk::qlcom;

namespace qlhost {

namespace {

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string Describe(X509* cert, std::string& fingerprint) {
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    fingerprint.clear();
    for (unsigned int i = 0; i < n; ++i) {
        char hex[4];
        snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", md[i]);
        fingerprint += hex;
    }
    return name;
}

// The certificate and key as PEM, checked: they parse, belong together, and
// the certificate may sign others.
bool CheckPair(const std::string& certPem, const std::string& keyPem, HostCa& ca, std::string& error) {
    Owned<BIO> cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    Owned<BIO> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    Owned<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!cert) return error = "the CA certificate is not a PEM certificate", false;
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) return error = "the CA key is not an unencrypted PEM private key", false;
    if (X509_check_private_key(cert.get(), key.get()) != 1) return error = "the CA key does not belong to its certificate", false;
    if (X509_check_ca(cert.get()) == 0) return error = "the CA certificate may not sign certificates", false;
    ca.strSubject = Describe(cert.get(), ca.strFingerprint);
    return true;
}

bool ReadAll(const std::wstring& path, std::string& out) { return ReadFileBytes(path.c_str(), out); }

// A file only the current user may open (its ACL grants that user alone,
// and nothing is inherited from the folder).
bool WritePrivateFile(const std::wstring& path, const std::string& data) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size ? size : 1);
    bool ok = GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
    CloseHandle(token);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<BYTE> aclBuf(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(aclBuf.data());
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
    CloseHandle(h);
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

bool WritePublicFile(const std::wstring& path, const std::string& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
    CloseHandle(h);
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A new CA: ECDSA P-256, self-signed, valid from an hour ago for ten years,
// allowed to sign certificates (and no intermediate below it).
bool MakeCa(std::string& certPem, std::string& keyPem, std::string& error) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    Owned<BIGNUM> serial(BN_new());
    if (!key || !cert || !serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return error = "cannot make a key", false;
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(computer, &n);
    SYSTEMTIME now;
    GetSystemTime(&now);
    char cn[160];
    snprintf(cn, sizeof(cn), "qlhost mail proxy CA (%s, %04u-%02u-%02u)", ToUtf8(computer).c_str(), now.wYear,
             now.wMonth, now.wDay);
    X509_NAME* name = X509_get_subject_name(cert.get());
    bool ok = X509_set_version(cert.get(), 2) == 1 && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qlhost"), -1, -1, 0) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) &&
              X509_set_issuer_name(cert.get(), name) && X509_set_pubkey(cert.get(), key.get()) &&
              AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
              AddExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return error = "cannot make the CA certificate", false;
    Owned<BIO> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(cb.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return error = "cannot write the CA", false;
    certPem = BioText(cb.get());
    keyPem = BioText(kb.get());
    return true;
}

std::wstring Join(const std::wstring& folder, const wchar_t* name) {
    if (folder.empty()) return name;
    wchar_t last = folder.back();
    return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
}

}  // namespace

bool LoadOrMakeCa(const TlsConfig& config, const std::wstring& folder, HostCa& ca, std::string& error) {
    if (!config.strCaCert.empty()) {
        ca.strCertPath = config.strCaCert;
        ca.strKeyPath = config.strCaKey;
    } else {
        ca.strCertPath = Join(folder, L"qlhost-ca.pem");
        ca.strKeyPath = Join(folder, L"qlhost-ca.key");
        bool haveCert = GetFileAttributesW(ca.strCertPath.c_str()) != INVALID_FILE_ATTRIBUTES;
        bool haveKey = GetFileAttributesW(ca.strKeyPath.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (haveCert != haveKey) {
            error = ToUtf8(haveCert ? ca.strKeyPath : ca.strCertPath) + " is missing beside its partner: "
                    "delete the other to have a new CA made";
            return false;
        }
        if (!haveCert) {
            if (!MakeCa(ca.strCertPem, ca.strKeyPem, error)) return false;
            // The key first: a certificate is never there without its key.
            if (!WritePrivateFile(ca.strKeyPath, ca.strKeyPem)) {
                error = "cannot write " + ToUtf8(ca.strKeyPath) + " (error " + std::to_string(GetLastError()) + ")";
                return false;
            }
            if (!WritePublicFile(ca.strCertPath, ca.strCertPem)) {
                DeleteFileW(ca.strKeyPath.c_str());
                error = "cannot write " + ToUtf8(ca.strCertPath) + " (error " + std::to_string(GetLastError()) + ")";
                return false;
            }
            ca.bMadeNow = true;
            return CheckPair(ca.strCertPem, ca.strKeyPem, ca, error);
        }
    }
    if (!ReadAll(ca.strCertPath, ca.strCertPem)) return error = "cannot read " + ToUtf8(ca.strCertPath), false;
    if (!ReadAll(ca.strKeyPath, ca.strKeyPem)) return error = "cannot read " + ToUtf8(ca.strKeyPath), false;
    if (!CheckPair(ca.strCertPem, ca.strKeyPem, ca, error)) {
        error = ToUtf8(ca.strCertPath) + ": " + error;
        return false;
    }
    return true;
}

std::string TrustAdvice(const HostCa& ca) {
    std::string path = ToUtf8(ca.strCertPath);
    return "mail clients must trust the CA " + ca.strSubject + " (SHA-256 " + ca.strFingerprint +
           "): as an administrator run   certutil -addstore Root \"" + path +
           "\"   (or, for this user only,   certutil -user -addstore Root \"" + path + "\"); "
           "Thunderbird keeps its own store: import it under Settings > Certificates";
}

HRESULT HandOverTls(IUnknown* plugin, const TlsConfig& config, const HostCa* ca, std::string& error) {
    IMailTlsConfig* tls = nullptr;
    HRESULT hr = plugin ? plugin->QueryInterface(IID_IMailTlsConfig, reinterpret_cast<void**>(&tls)) : E_POINTER;
    if (FAILED(hr) || !tls) {
        error = "the plug-in has no TLS interface: mail over TLS passes unchecked";
        return E_NOINTERFACE;
    }
    std::string roots;
    if (config.bEnabled && !config.strRoots.empty() && !ReadAll(config.strRoots, roots)) {
        tls->Release();
        error = "cannot read the roots " + ToUtf8(config.strRoots);
        return E_FAIL;
    }
    MailTlsSettings s = {};
    s.dwSize = sizeof(s);
    s.dwEnabled = config.bEnabled && ca ? 1 : 0;
    s.dwMinVersion = config.dwMinVersion;
    if (s.dwEnabled) {
        s.pCaCert = reinterpret_cast<const uint8_t*>(ca->strCertPem.data());
        s.cbCaCert = static_cast<uint32_t>(ca->strCertPem.size());
        s.pCaKey = reinterpret_cast<const uint8_t*>(ca->strKeyPem.data());
        s.cbCaKey = static_cast<uint32_t>(ca->strKeyPem.size());
        s.pExtraRoots = roots.empty() ? nullptr : reinterpret_cast<const uint8_t*>(roots.data());
        s.cbExtraRoots = static_cast<uint32_t>(roots.size());
    }
    hr = tls->SetTlsSettings(&s);
    tls->Release();
    if (FAILED(hr)) {
        char text[64];
        snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
        error = std::string("the plug-in refused the TLS settings (") + text + ")";
    }
    return hr;
}

const char* TlsReasonName(uint32_t reason) {
    switch (reason) {
    case MAIL_TLS_FAIL_UNTRUSTED: return "untrusted";
    case MAIL_TLS_FAIL_NAME: return "name";
    case MAIL_TLS_FAIL_EXPIRED: return "expired";
    case MAIL_TLS_FAIL_USAGE: return "usage";
    case MAIL_TLS_FAIL_HANDSHAKE: return "handshake";
    case MAIL_TLS_FAIL_CLIENT: return "client";
    case MAIL_TLS_FAIL_NOT_TLS: return "not-tls";
    case MAIL_TLS_FAIL_CONNECTION: return "connection";
    case MAIL_TLS_FAIL_NOT_CONFIGURED: return "not-configured";
    default: return "other";
    }
}

HRESULT __stdcall CHostTlsReport::ReportTlsFailure(const TlsFailureRecord* record) {
    if (!record || record->dwSize < sizeof(TlsFailureRecord)) return E_INVALIDARG;
    const char* side = record->dwSide == MAIL_TLS_SIDE_CLIENT ? "client" : "server";
    JsonLine j;
    j.Str("call", L"ReportTlsFailure")
        .Num("mail_type", record->dwMailType)
        .Str("side", FromUtf8(side))
        .Num("reason_code", record->dwReason)
        .Str("reason_name", FromUtf8(TlsReasonName(record->dwReason)))
        .Str("reason", record->pszReason)
        .Str("server_name", record->pszServerName);
    if (record->pConn) {
        j.Num("process_id", record->pConn->dwProcessId)
            .Num("server_port", record->pConn->dwServerPort)
            .Str("server_addr", record->pConn->pszServerAddr)
            .Str("process", record->pConn->pszProcessPath);
    }
    std::string line = std::string("TLS failure (") + side + ", " + TlsReasonName(record->dwReason) + ") with " +
                       (record->pszServerName ? ToUtf8(record->pszServerName) : std::string("?")) + ": " +
                       (record->pszReason ? ToUtf8(record->pszReason) : std::string());
    m_book.RecordLine(j, line);
    m_log(line);
    return S_OK;
}

}  // namespace qlhost
