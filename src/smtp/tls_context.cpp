// The TLS context of the SMTP ports, built once at start and shared by every session.
#include "smtp/tls_context.hpp"

#include <openssl/ssl.h>

#include <exception>

namespace quillmere::smtp {

// Builds the context step by step and returns the first failure as a message naming the step or
// file; callers share ownership of it.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
make_server_tls_context(const std::filesystem::path& certificate_chain,
                        const std::filesystem::path& private_key) {
    namespace ssl = boost::asio::ssl;
    std::shared_ptr<ssl::context> context;
    try {
        // Construction can throw; turning that into an error value keeps every failure in the same
        // returned form.
        context = std::make_shared<ssl::context>(ssl::context::tls_server);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("Could not set up TLS: ") + error.what());
    }
    SSL_CTX* native = context->native_handle();
    // Every mail library still in use speaks TLS 1.2; anything older is broken and refused.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return std::unexpected(std::string("Could not set up TLS: protocol versions refused"));
    // These go through asio's wrapper; the two options below have no asio names, so they are set
    // on the same native handle.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                         ssl::context::single_dh_use);
    // The server's cipher order wins over the client's, and renegotiation requests are refused.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);

    boost::system::error_code error;
    context->use_certificate_chain_file(certificate_chain.string(), error);
    if (error)
        return std::unexpected("Could not read the TLS certificate " + certificate_chain.string() +
                               ": " + error.message());
    // Each load overwrites `error`, so it is checked right after each call; the key must be PEM.
    context->use_private_key_file(private_key.string(), ssl::context::pem, error);
    if (error)
        return std::unexpected("Could not read the TLS key " + private_key.string() + ": " +
                               error.message());
    // Runs after both loads: it compares the key with the loaded certificate, catching a
    // mismatched pair at start rather than at the first handshake.
    if (SSL_CTX_check_private_key(native) != 1)
        return std::unexpected("The TLS key " + private_key.string() + " does not belong to " +
                               certificate_chain.string());
    return context;
}

} // namespace quillmere::smtp
