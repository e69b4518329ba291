// The certificates of the TLS ports: a certificate authority of this machine's own and a server
// certificate it signs, made on first use and renewed before they expire.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::smtp {

struct LocalCertificates {
    std::filesystem::path ca_certificate; // ca.pem: what a client is told to trust
    std::filesystem::path certificate;    // server.pem: the server's certificate, then the CA's
    std::filesystem::path private_key;    // server.key, mode 0600
    bool created = false;                 // something was made or renewed by this call
};

// Makes `directory` (mode 0700) and in it the CA (ca.pem, ca.key) and the server certificate
// (server.pem, server.key) for localhost, 127.0.0.1, ::1 and `host_name`, unless usable ones are
// there already. A certificate that is missing, damaged, not signed by the CA, not valid for one
// of those names, or within 30 days of its end is made anew; a new CA brings a new server
// certificate. Keys are ECDSA P-256 and never readable by others.
std::expected<LocalCertificates, std::string>
ensure_local_certificates(const std::filesystem::path& directory, std::string_view host_name,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The names and addresses the server certificate is made for, given the machine's host name.
std::vector<std::string> certificate_names(std::string_view host_name);

// This machine's host name, or "" when it has none.
std::string local_host_name();

} // namespace quillmere::smtp
