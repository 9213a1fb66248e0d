// The anchor of the TLS benchmark: the least a relay that ends a mail
// client's TLS and begins its own to the server must do, with the plug-in's
// library (OpenSSL 3.0) and nothing more: one thread per connection, a
// select() over its two sockets, what has arrived decrypted and encrypted
// again in few sends; no lines, no capture, no check. The server's certificate is checked (chain
// to the given roots, the name) as the plug-in checks it. Run by hand
// (bench_tls.py starts it):
//   wine tls_relay.exe <upstream port> <leaf cert PEM> <leaf key PEM> <roots PEM> <server name>
// listens on a free port of 127.0.0.1, prints "LISTEN <port>", relays every
// connection to 127.0.0.1:<upstream port> until its stdin closes.
#include <winsock2.h>
#include <windows.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

SSL_CTX* g_server = nullptr;
SSL_CTX* g_client = nullptr;
u_short g_upstream = 0;
std::string g_name;
const int kBlock = 16 * 1024;  // one TLS record's plaintext

const long kWriteBuffer = 256 * 1024;

bool Waiting(SSL* ssl, SOCKET s) {
    u_long n = 0;
    return SSL_has_pending(ssl) || (ioctlsocket(s, FIONREAD, &n) == 0 && n > 0);
}

// Moves what one side has now to the other, records gathered into few
// sends as any relay that cares for speed does; false when either ended.
bool Move(SSL* from, SOCKET fromSocket, SSL* to) {
    char buf[kBlock];
    long moved = 0;
    do {
        int n = SSL_read(from, buf, sizeof(buf));
        if (n <= 0) return false;
        if (SSL_write(to, buf, n) != n) return false;
        moved += n;
    } while (moved < kWriteBuffer && Waiting(from, fromSocket));
    return BIO_flush(SSL_get_wbio(to)) == 1;
}

// The socket as the TLS object's transport: read ahead in large blocks,
// written through a buffer that Move flushes.
void Attach(SSL* ssl, SOCKET s) {
    BIO* sock = BIO_new_socket(static_cast<int>(s), BIO_NOCLOSE);
    BIO* buffer = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffer, kWriteBuffer);
    BIO_push(buffer, sock);
    BIO_up_ref(sock);  // held as the reading end and inside the writing chain
    SSL_set_bio(ssl, sock, buffer);
}

DWORD WINAPI Serve(void* arg) {
    SOCKET c = static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(arg));
    SOCKET u = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    setsockopt(u, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(g_upstream);
    SSL* sc = SSL_new(g_server);
    SSL* su = SSL_new(g_client);
    bool ok = sc && su && connect(u, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    if (ok) {
        Attach(sc, c);
        Attach(su, u);
        SSL_set_tlsext_host_name(su, g_name.c_str());
        SSL_set1_host(su, g_name.c_str());
        // The server's side first, as the plug-in does for implicit TLS once
        // the client's hello has named the server.
        ok = SSL_accept(sc) == 1 && SSL_connect(su) == 1;
    }
    while (ok) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(c, &rd);
        FD_SET(u, &rd);
        if (select(0, &rd, nullptr, nullptr, nullptr) <= 0) break;
        if (FD_ISSET(c, &rd)) ok = Move(sc, c, su);
        if (ok && FD_ISSET(u, &rd)) ok = Move(su, u, sc);
    }
    if (sc) SSL_shutdown(sc);
    if (su) SSL_shutdown(su);
    SSL_free(sc);
    SSL_free(su);
    closesocket(u);
    closesocket(c);
    return 0;
}

DWORD WINAPI WatchStdin(void*) {
    char ch;
    while (fread(&ch, 1, 1, stdin) == 1) {
    }
    ExitProcess(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        printf("FAIL usage: tls_relay <upstream port> <leaf cert> <leaf key> <roots> <server name>\n");
        return 2;
    }
    g_upstream = static_cast<u_short>(atoi(argv[1]));
    g_name = argv[5];
    g_server = SSL_CTX_new(TLS_server_method());
    g_client = SSL_CTX_new(TLS_client_method());
    if (!g_server || !g_client || SSL_CTX_use_certificate_chain_file(g_server, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_server, argv[3], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(g_client, argv[4], nullptr) != 1) {
        printf("FAIL certificates: %s\n", ERR_error_string(ERR_get_error(), nullptr));
        return 1;
    }
    SSL_CTX_set_min_proto_version(g_server, TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(g_client, TLS1_2_VERSION);
    SSL_CTX_set_verify(g_client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(g_server, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_options(g_client, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_read_ahead(g_server, 1);
    SSL_CTX_set_read_ahead(g_client, 1);

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        printf("FAIL listen %d\n", WSAGetLastError());
        return 1;
    }
    printf("LISTEN %u\n", ntohs(addr.sin_port));
    fflush(stdout);
    CloseHandle(CreateThread(nullptr, 0, WatchStdin, nullptr, 0, nullptr));
    for (;;) {
        SOCKET c = accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        HANDLE t = CreateThread(nullptr, 256 * 1024, Serve, reinterpret_cast<void*>(static_cast<UINT_PTR>(c)),
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (t) CloseHandle(t);
        else closesocket(c);
    }
}
