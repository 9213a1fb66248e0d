#include "TlsTestCerts.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace tlstest {

namespace {

std::string ToPem(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string ToPem(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

X509* FromPem(const std::string& s) {
    BIO* b = BIO_new_mem_buf(s.data(), static_cast<int>(s.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

EVP_PKEY* KeyFromPem(const std::string& s) {
    BIO* b = BIO_new_mem_buf(s.data(), static_cast<int>(s.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

void Ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* Base(EVP_PKEY* key, const std::string& cn, long daysFrom, long daysTo) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), daysFrom * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), daysTo * 86400L);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_pubkey(cert, key);
    return cert;
}

}  // namespace

Pem MakeCa(const std::string& cn, long daysFrom, long daysTo) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = Base(key, cn, daysFrom, daysTo);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    Ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    Ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    Ext(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, key, EVP_sha256());
    Pem out{ToPem(cert), ToPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

Pem MakeLeaf(const Pem& ca, const LeafParams& want) {
    X509* caCert = FromPem(ca.cert);
    EVP_PKEY* caKey = KeyFromPem(ca.key);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    const bool ip = want.name.rfind("IP:", 0) == 0;
    X509* cert = Base(key, ip ? want.name.substr(3) : want.name, want.daysFrom, want.daysTo);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    Ext(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
    Ext(cert, caCert, NID_key_usage, "critical,digitalSignature");
    Ext(cert, caCert, NID_ext_key_usage, want.extKeyUsage);
    Ext(cert, caCert, NID_subject_alt_name, ip ? want.name : "DNS:" + want.name);
    X509_sign(cert, caKey, EVP_sha256());
    Pem out{ToPem(cert), ToPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    return out;
}

}  // namespace tlstest
