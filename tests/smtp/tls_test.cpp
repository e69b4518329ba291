// The local CA and the TLS context: chains that verify for every local name, renewal, and the
// protocol versions a real handshake accepts.
#include "smtp/local_ca.hpp"
#include "smtp/tls_context.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace quillmere::smtp {
namespace {

using quillmere::testing::TempDir;
using quillmere::testing::read_file;
using quillmere::testing::write_file;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Whether server.pem verifies against ca.pem alone for `name`, as a client trusting only the CA
// would check it at `when`.
bool verifies(const LocalCertificates& files, const std::string& name,
              Clock::time_point when = Clock::now()) {
    // Builds a store holding only ca.pem and no system roots, so the leaf passes only through a
    // chain that ends at this CA. The strict flag adds the stricter certificate checks, and the
    // SSL-server purpose requires the leaf to be usable for server authentication.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, files.ca_certificate.c_str());
    FILE* in = std::fopen(files.certificate.c_str(), "r");
    X509* leaf = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    // Checking at `when` instead of the current time lets the renewal cases check the chain as a
    // client would see it days or years later.
    X509_VERIFY_PARAM_set_time(param, Clock::to_time_t(when));
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    if (name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos)
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    // Only a return of 1 means the chain verified; 0 and negative results both count as failure.
    bool ok = X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    X509_free(leaf);
    X509_STORE_free(store);
    return ok;
}

// The host is passed in mixed case, and the lowercase "devbox.example" must verify, so the name is
// lowercased before it goes into the certificate. `created` is true because the directory did not
// exist before the call.
TEST(Tls, LocalCaMakesAChainEveryLocalNameVerifiesAgainst) {
    TempDir dir;
    auto files = ensure_local_certificates(dir / "tls", "DevBox.example");
    ASSERT_TRUE(files) << files.error();
    EXPECT_TRUE(files->created);
    for (std::string name : {"localhost", "127.0.0.1", "::1", "devbox.example"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(verifies(*files, name));
    }
    // Names outside the certificate must fail, both a DNS name and an IP that is not loopback.
    EXPECT_FALSE(verifies(*files, "example.com"));
    EXPECT_FALSE(verifies(*files, "10.0.0.1"));
    // Only the owner may read the directory and the two private keys. The CA key is looked up by
    // its file name inside the directory.
    EXPECT_EQ(mode_of(dir / "tls"), 0700u);
    EXPECT_EQ(mode_of(files->private_key), 0600u);
    EXPECT_EQ(mode_of(dir / "tls" / "ca.key"), 0600u);
    EXPECT_TRUE(fs::exists(files->ca_certificate));
}

// The three loopback names always come first. The host is added, lowercased, only when it is a
// usable DNS name. An empty name, a repeat of "localhost", a space, an underscore, a leading dash
// or an IP literal leaves the list unchanged. For example, "Build-07" becomes "build-07" after
// "::1".
TEST(Tls, CertificateNamesTakeOnlyAHostNameACertificateCanCarry) {
    struct Case {
        std::string host;
        std::vector<std::string> names;
    };
    const std::vector<std::string> local{"localhost", "127.0.0.1", "::1"};
    const Case cases[] = {
        {"", local},
        {"localhost", local},
        {"Build-07", {"localhost", "127.0.0.1", "::1", "build-07"}},
        {"bad host", local},
        {"under_score", local},
        {"-dash", local},
        {"10.1.2.3", local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(certificate_names(c.host), c.names);
    }
}

// Each case creates a fresh set at `start`, damages it, then calls again with the case's time and
// host. It compares file contents to see what was regenerated. The 366-day and 380-day cases
// together imply that the server certificate ends more than 396 days and at most 410 days after it
// is issued.
TEST(Tls, LocalCaKeepsWhatIsUsableAndRenewsWhatIsNot) {
    const auto start = Clock::now();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        Clock::time_point second_call;
        std::string host;
        bool new_ca;
        bool new_server;
    };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, start, "box", false, false},
        {"a year later", [](const fs::path&) {}, start + std::chrono::days(366), "box", false, false},
        {"within 30 days of the server's end", [](const fs::path&) {},
         start + std::chrono::days(380), "box", false, true},
        {"within 30 days of the CA's end", [](const fs::path&) {}, start + std::chrono::days(3630),
         "box", true, true},
        {"the host was renamed", [](const fs::path&) {}, start, "other", false, true},
        {"server.pem cut short",
         [](const fs::path& d) { write_file(d / "server.pem", read_file(d / "server.pem").substr(0, 200)); },
         start, "box", false, true},
        {"server.key of another pair",
         [](const fs::path& d) { fs::copy_file(d / "ca.key", d / "server.key", fs::copy_options::overwrite_existing); },
         start, "box", false, true},
        {"ca.key lost", [](const fs::path& d) { fs::remove(d / "ca.key"); }, start, "box", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Every case starts from its own directory, so no damage or renewal carries over to the
        // next case.
        auto first = ensure_local_certificates(dir / "tls", "box", start);
        ASSERT_TRUE(first) << first.error();
        const std::string ca_before = read_file(first->ca_certificate);
        const std::string server_before = read_file(first->certificate);
        // Damage happens between the two calls. Truncating server.pem makes it unreadable, copying
        // ca.key over server.key leaves a key that does not match the certificate, and removing
        // ca.key leaves nothing to sign with, so both files must be remade.
        c.damage(dir / "tls");

        auto second = ensure_local_certificates(dir / "tls", c.host, c.second_call);
        ASSERT_TRUE(second) << second.error();
        // Contents are compared, not timestamps, so a rewrite with identical bytes would count as
        // kept.
        EXPECT_EQ(read_file(second->ca_certificate) != ca_before, c.new_ca);
        EXPECT_EQ(read_file(second->certificate) != server_before, c.new_server);
        // `created` must be true exactly when either certificate was rewritten.
        EXPECT_EQ(second->created, c.new_ca || c.new_server);
        // Both names are checked at the later time, so a renewed chain must already be valid then
        // and must carry a renamed host.
        EXPECT_TRUE(verifies(*second, "localhost", c.second_call));
        EXPECT_TRUE(verifies(*second, c.host, c.second_call));
        EXPECT_EQ(mode_of(second->private_key), 0600u);
    }
}

// A regular file sits where a parent directory is needed, so the directory cannot be made. The
// error must name the full path that could not be used.
TEST(Tls, LocalCaNamesThePathItCannotUse) {
    TempDir dir;
    write_file(dir / "file", "not a directory");
    auto files = ensure_local_certificates(dir / "file" / "tls", "box");
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().find((dir / "file" / "tls").string()), std::string::npos) << files.error();
}

TEST(Tls, ContextRefusesAKeyOfAnotherCertificate) {
    TempDir dir;
    auto files = ensure_local_certificates(dir / "tls", "box");
    ASSERT_TRUE(files) << files.error();
    // ca.key is a valid key but not the pair of server.pem, so the context must refuse it and name
    // the key's path.
    auto context = make_server_tls_context(files->certificate, dir / "tls" / "ca.key");
    ASSERT_FALSE(context);
    EXPECT_NE(context.error().find((dir / "tls" / "ca.key").string()), std::string::npos)
        << context.error();
    // A missing certificate file must also be named in the error.
    auto missing = make_server_tls_context(dir / "nowhere.pem", files->private_key);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("nowhere.pem"), std::string::npos) << missing.error();
}

// One handshake over loopback between the server context and a client that trusts only the CA
// and accepts at most `client_max_version`; the protocol agreed, or "" when it failed.
// `widen_server` lets the server accept anything, to show that the client can speak the old
// versions at all.
std::string handshake(const LocalCertificates& files, int client_max_version,
                      bool widen_server = false) {
    namespace asio = boost::asio;
    namespace ssl = asio::ssl;
    using asio::ip::tcp;
    // Widening is applied to the native handle after the code under test has built the context,
    // lowering its minimum to TLS 1.0 and its security level to 0.
    auto server_context = make_server_tls_context(files.certificate, files.private_key);
    EXPECT_TRUE(server_context) << server_context.error();
    if (widen_server) {
        SSL_CTX_set_min_proto_version((*server_context)->native_handle(), TLS1_VERSION);
        SSL_CTX_set_security_level((*server_context)->native_handle(), 0);
    }
    asio::io_context io;
    // Port 0 lets the system choose a free port, and local_endpoint later reads back the one
    // chosen.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The server side accepts one connection and ignores its own errors, because only the client's
    // result is reported. It captures io, the acceptor and the context by reference, which stays
    // valid because the thread is joined before returning.
    std::thread server([&] {
        tcp::socket socket(io);
        acceptor.accept(socket);
        ssl::stream<tcp::socket&> stream(socket, **server_context);
        boost::system::error_code ignored;
        stream.handshake(ssl::stream_base::server, ignored);
        stream.shutdown(ignored);
    });
    // verify_peer makes the handshake fail unless the server's chain verifies against ca.pem
    // alone.
    ssl::context client_context(ssl::context::tls_client);
    client_context.load_verify_file(files.ca_certificate.string());
    client_context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(client_context.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(client_context.native_handle(), client_max_version);
    // Old protocol versions need the lowest security level to be tried at all.
    SSL_CTX_set_security_level(client_context.native_handle(), 0);
    // Connects before the client stream is built; the server thread is already waiting in accept.
    tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    ssl::stream<tcp::socket&> client(socket, client_context);
    // Checks the certificate against "localhost" and also sends it as SNI, like a client
    // connecting by that name.
    client.set_verify_callback(ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(client.native_handle(), "localhost");
    boost::system::error_code error;
    client.handshake(ssl::stream_base::client, error);
    // SSL_get_version gives a name such as "TLSv1.3", and a failed handshake yields "".
    std::string version = error ? "" : SSL_get_version(client.native_handle());
    // Closing the client socket before the join lets the server's shutdown, which can wait for the
    // peer's close_notify, return instead of blocking the join.
    socket.close();
    server.join();
    return version;
}

TEST(Tls, HandshakeAcceptsTls12And13Only) {
    TempDir dir;
    auto files = ensure_local_certificates(dir / "tls", "box");
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(handshake(*files, TLS1_3_VERSION), "TLSv1.3");
    EXPECT_EQ(handshake(*files, TLS1_2_VERSION), "TLSv1.2");
    // The client capped at TLS 1.1 fails against the context as shipped but succeeds once the
    // server is widened, so the refusal comes from the server and not from the client.
    EXPECT_EQ(handshake(*files, TLS1_1_VERSION), "");
    EXPECT_EQ(handshake(*files, TLS1_1_VERSION, true), "TLSv1.1");
}

} // namespace
} // namespace quillmere::smtp
