// The TLS socket: both sides of a handshake in one process over loopback,
// the leaves minted for names and kept, and the check of a server's
// certificate against a table of servers (trusted, untrusted, wrong name,
// expired, wrong usage, plain text).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "SocketTestUtil.h"
#include "TlsTestCerts.h"
#include "net/TlsContext.h"
#include "net/TlsSocket.h"

namespace {

using qlmail::CTlsContext;
using qlmail::CTlsSocket;
using qlmail::TlsFailure;

class CEndpoint : public CTlsSocket, public qlmail::ITlsEvents {
public:
    void OnReceive(int error) override {
        if (!TlsFilter(FD_READ, error)) return;
        char buf[8192];
        for (;;) {
            const int n = Receive(buf, sizeof(buf));
            if (n == SOCKET_ERROR) lastError = WSAGetLastError();
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    void OnSend(int error) override { TlsFilter(FD_WRITE, error); }
    void OnClose(int error) override {
        if (!TlsFilter(FD_CLOSE, error)) return;
        OnReceive(0);
        closed = true;
    }
    void OnConnect(int error) override { connected = error == 0; }
    void OnTlsHello(CTlsSocket*, const std::string& name) override {
        hello = name;
        ResumeServer(!leafName.empty() ? leafName : !name.empty() ? name : "127.0.0.1");
    }
    void OnTlsReady(CTlsSocket*) override { ready = true; }
    void OnTlsFailed(CTlsSocket*, const TlsFailure& f) override {
        failed = true;
        failure = f;
    }
    bool Done() const { return ready || failed; }

    std::string got, hello, leafName;
    bool connected = false, ready = false, failed = false, closed = false;
    int lastError = 0;
    TlsFailure failure;
};

std::shared_ptr<CTlsContext> Context(const tlstest::Pem& ca, const std::string& roots) {
    qlmail::TlsSettingsIn in;
    in.caCert = reinterpret_cast<const unsigned char*>(ca.cert.data());
    in.caCertLen = ca.cert.size();
    in.caKey = reinterpret_cast<const unsigned char*>(ca.key.data());
    in.caKeyLen = ca.key.size();
    in.extraRoots = reinterpret_cast<const unsigned char*>(roots.data());
    in.extraRootsLen = roots.size();
    in.systemRoots = false;
    std::string error;
    auto ctx = CTlsContext::Create(in, &error);
    EXPECT_TRUE(ctx) << error;
    return ctx;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::InitProcess();
        listener = nettest::MakeSocket("127.0.0.1", 0, true);
        ASSERT_NE(listener, INVALID_SOCKET);
    }
    void TearDown() override { closesocket(listener); }

    // A connected pair: client is asynchronous; the accepted end goes to
    // server (asynchronous) or is returned raw.
    void Connect(CEndpoint& client, CEndpoint* server, SOCKET* raw = nullptr) {
        ASSERT_TRUE(client.Create());
        sockaddr_in addr = nettest::Loopback(nettest::LocalPort(listener));
        client.Connect(reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        SOCKET s = accept(listener, nullptr, nullptr);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_TRUE(nettest::PumpUntil([&] { return client.connected; }, 5000));
        if (server) {
            ASSERT_TRUE(server->Attach(s, FD_READ | FD_WRITE | FD_CLOSE));
        } else {
            *raw = s;
        }
    }

    SOCKET listener = INVALID_SOCKET;
};

TEST_F(TlsTest, HandshakeBothSidesCarriesPlainTextAndKeepsOneLeafPerName) {
    const tlstest::Pem ca = tlstest::MakeCa("Proxy Test CA");
    auto ctx = Context(ca, ca.cert);
    ASSERT_TRUE(ctx);
    const char* names[] = {"mail.example.test", "mail.example.test", "pop.example.test"};
    const size_t leaves[] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        CEndpoint client, server;
        Connect(client, &server);
        ASSERT_TRUE(server.StartServer(ctx, &server));
        ASSERT_TRUE(client.StartClient(ctx, &client, names[i], true));
        ASSERT_TRUE(nettest::PumpUntil([&] { return client.Done() && server.Done(); }, 10000));
        ASSERT_TRUE(client.ready) << client.failure.reason;
        ASSERT_TRUE(server.ready) << server.failure.reason;
        EXPECT_EQ(server.hello, names[i]);
        EXPECT_EQ(ctx->LeafCount(), leaves[i]);
        EXPECT_EQ(client.Describe().rfind("TLSv1.3 ", 0), 0u) << client.Describe();

        // Both ways, and more than the socket buffers and one record hold.
        ASSERT_EQ(client.Send("USER a\r\n", 8), 8);
        std::string big(300 * 1024, '\0');
        for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('a' + k % 26);
        size_t sent = 0;
        ASSERT_TRUE(nettest::PumpUntil(
            [&] {
                while (sent < big.size()) {
                    const int n = server.Send(big.data() + sent, static_cast<int>(big.size() - sent));
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
                return client.got.size() >= big.size() && server.got == "USER a\r\n";
            },
            10000));
        EXPECT_EQ(client.got, big);
    }
}

TEST_F(TlsTest, ServerShowingTheWrongNameIsRefusedAndTheClientSaysWhy) {
    const tlstest::Pem ca = tlstest::MakeCa("Proxy Test CA");
    auto ctx = Context(ca, ca.cert);
    CEndpoint client, server;
    server.leafName = "other.example.test";
    Connect(client, &server);
    ASSERT_TRUE(server.StartServer(ctx, &server));
    ASSERT_TRUE(client.StartClient(ctx, &client, "mail.example.test", true));
    ASSERT_TRUE(nettest::PumpUntil([&] { return client.Done() && server.Done(); }, 10000));
    ASSERT_TRUE(client.failed);
    EXPECT_EQ(client.failure.kind, qlmail::TLS_FAIL_NAME);
    EXPECT_NE(client.failure.reason.find("hostname mismatch"), std::string::npos) << client.failure.reason;
    // The refusing client's alert reaches the server's side.
    ASSERT_TRUE(server.failed);
    EXPECT_EQ(server.failure.kind, qlmail::TLS_FAIL_CLIENT);
    EXPECT_NE(server.failure.reason.find("alert"), std::string::npos) << server.failure.reason;
}

// A blocking OpenSSL server for one connection, on a thread of its own.
struct PlainServer {
    SOCKET socket = INVALID_SOCKET;
    tlstest::Pem pem;
    bool tls = true;
};

DWORD WINAPI ServeOnce(void* p) {
    auto* s = static_cast<PlainServer*>(p);
    DWORD ms = 5000;
    setsockopt(s->socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    if (!s->tls) {
        send(s->socket, "+OK ready\r\n", 11, 0);
        char c[64];
        recv(s->socket, c, sizeof(c), 0);
        closesocket(s->socket);
        return 0;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* b = BIO_new_mem_buf(s->pem.cert.data(), static_cast<int>(s->pem.cert.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(s->pem.key.data(), static_cast<int>(s->pem.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(s->socket));
    if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "+OK ready\r\n", 11);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    closesocket(s->socket);
    ERR_clear_error();
    return 0;
}

TEST_F(TlsTest, ServerCertificateCheckTable) {
    const tlstest::Pem proxyCa = tlstest::MakeCa("Proxy Test CA");
    const tlstest::Pem trustedCa = tlstest::MakeCa("Trusted Root");
    const tlstest::Pem otherCa = tlstest::MakeCa("Unknown Root");
    auto ctx = Context(proxyCa, trustedCa.cert);
    struct Case {
        const char* what;
        const tlstest::Pem* ca;
        tlstest::LeafParams leaf;
        const char* checkName;
        bool tls;
        qlmail::TlsFailKind expect;  // TLS_FAIL_NONE: accepted
    };
    const Case cases[] = {
        {"trusted", &trustedCa, {"mail.example.test"}, "mail.example.test", true, qlmail::TLS_FAIL_NONE},
        {"trusted, name in a different case", &trustedCa, {"mail.example.test"}, "MAIL.Example.Test", true,
         qlmail::TLS_FAIL_NONE},
        {"trusted, IP address", &trustedCa, {"IP:127.0.0.1"}, "127.0.0.1", true, qlmail::TLS_FAIL_NONE},
        {"untrusted root", &otherCa, {"mail.example.test"}, "mail.example.test", true, qlmail::TLS_FAIL_UNTRUSTED},
        {"self-signed by the proxy's own CA", &proxyCa, {"mail.example.test"}, "mail.example.test", true,
         qlmail::TLS_FAIL_UNTRUSTED},
        {"another name", &trustedCa, {"smtp.other.test"}, "mail.example.test", true, qlmail::TLS_FAIL_NAME},
        {"DNS name for an IP address", &trustedCa, {"mail.example.test"}, "127.0.0.1", true, qlmail::TLS_FAIL_NAME},
        {"expired", &trustedCa, {"mail.example.test", -30, -1}, "mail.example.test", true, qlmail::TLS_FAIL_EXPIRED},
        {"not yet valid", &trustedCa, {"mail.example.test", 2, 30}, "mail.example.test", true,
         qlmail::TLS_FAIL_EXPIRED},
        {"client certificate only", &trustedCa, {"mail.example.test", -1, 365, "clientAuth"}, "mail.example.test",
         true, qlmail::TLS_FAIL_USAGE},
        {"plain text server", &trustedCa, {"mail.example.test"}, "mail.example.test", false, qlmail::TLS_FAIL_NOT_TLS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlainServer ps;
        ps.pem = tlstest::MakeLeaf(*c.ca, c.leaf);
        ps.tls = c.tls;
        CEndpoint client;
        Connect(client, nullptr, &ps.socket);
        HANDLE thread = CreateThread(nullptr, 0, &ServeOnce, &ps, 0, nullptr);
        ASSERT_TRUE(client.StartClient(ctx, &client, c.checkName, true));
        EXPECT_TRUE(nettest::PumpUntil([&] { return client.failed || client.got == "+OK ready\r\n"; }, 10000));
        if (c.expect == qlmail::TLS_FAIL_NONE) {
            EXPECT_TRUE(client.ready) << client.failure.reason;
            EXPECT_EQ(client.got, "+OK ready\r\n");
        } else {
            EXPECT_TRUE(client.failed);
            EXPECT_EQ(client.failure.kind, c.expect) << client.failure.reason;
            EXPECT_FALSE(client.failure.reason.empty());
        }
        client.Close();
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
}

TEST_F(TlsTest, BrokenRecordOnAnEstablishedConnectionIsAReset) {
    const tlstest::Pem ca = tlstest::MakeCa("Proxy Test CA");
    auto ctx = Context(ca, ca.cert);
    CEndpoint client, server;
    Connect(client, &server);
    ASSERT_TRUE(server.StartServer(ctx, &server));
    ASSERT_TRUE(client.StartClient(ctx, &client, "mail.example.test", true));
    ASSERT_TRUE(nettest::PumpUntil([&] { return client.ready && server.ready; }, 10000));
    ASSERT_EQ(client.Send("RETR 1\r\n", 8), 8);
    ASSERT_TRUE(nettest::PumpUntil([&] { return server.got == "RETR 1\r\n"; }, 10000));
    // An application record whose protection does not check out.
    static const char kForged[] = "\x17\x03\x03\x00\x20" "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(send(client.m_hSocket, kForged, sizeof(kForged) - 1, 0), static_cast<int>(sizeof(kForged) - 1));
    ASSERT_TRUE(nettest::PumpUntil([&] { return server.lastError != 0; }, 10000));
    EXPECT_EQ(server.lastError, WSAECONNRESET);
    EXPECT_EQ(server.GetTlsState(), CTlsSocket::TLS_FAILED);
    EXPECT_EQ(server.got, "RETR 1\r\n") << "nothing of the forged record reached the reader";
    EXPECT_EQ(server.Send("+OK\r\n", 5), SOCKET_ERROR);
}

TEST_F(TlsTest, PlainTextToTheServerSideFailsAsNotTls) {
    const tlstest::Pem ca = tlstest::MakeCa("Proxy Test CA");
    auto ctx = Context(ca, ca.cert);
    CEndpoint client, server;
    Connect(client, &server);
    ASSERT_TRUE(server.StartServer(ctx, &server));
    ASSERT_EQ(client.Send("CAPA\r\n", 6), 6);
    ASSERT_TRUE(nettest::PumpUntil([&] { return server.Done(); }, 10000));
    ASSERT_TRUE(server.failed);
    EXPECT_EQ(server.failure.kind, qlmail::TLS_FAIL_NOT_TLS);
    EXPECT_EQ(ctx->LeafCount(), 0u);
}

TEST(TlsContextTest, SettingsThatCannotWorkAreRefused) {
    const tlstest::Pem ca = tlstest::MakeCa("Proxy Test CA");
    const tlstest::Pem other = tlstest::MakeCa("Other CA");
    const tlstest::Pem leaf = tlstest::MakeLeaf(ca, {"mail.example.test"});
    struct Case {
        const char* what;
        std::string cert, key;
        int version;
    };
    const Case cases[] = {
        {"no certificate", "", ca.key, TLS1_2_VERSION},
        {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ca.key,
         TLS1_2_VERSION},
        {"no key", ca.cert, "", TLS1_2_VERSION},
        {"another CA's key", ca.cert, other.key, TLS1_2_VERSION},
        {"a leaf as CA", leaf.cert, leaf.key, TLS1_2_VERSION},
        {"TLS 1.1", ca.cert, ca.key, TLS1_1_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qlmail::TlsSettingsIn in;
        in.caCert = reinterpret_cast<const unsigned char*>(c.cert.data());
        in.caCertLen = c.cert.size();
        in.caKey = reinterpret_cast<const unsigned char*>(c.key.data());
        in.caKeyLen = c.key.size();
        in.minVersion = c.version;
        in.systemRoots = false;
        std::string error;
        EXPECT_FALSE(CTlsContext::Create(in, &error));
        EXPECT_FALSE(error.empty());
        // The error names the problem, never the key's bytes.
        EXPECT_EQ(error.find("PRIVATE"), std::string::npos);
    }
}

}  // namespace
