// The server side of TLS on the SMTP ports: which protocol versions, which certificate.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quillmere::smtp {

// A context for accepting TLS 1.2 and 1.3 (nothing older) with the certificate chain in
// `certificate_chain` (PEM, the server's certificate first) and its key in `private_key`.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
make_server_tls_context(const std::filesystem::path& certificate_chain,
                        const std::filesystem::path& private_key);

} // namespace quillmere::smtp
