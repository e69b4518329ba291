// The TLS certificate and AUTH users of the capture server, from the settings or the local CA.
#include "app/tls_setup.hpp"

#include "smtp/local_ca.hpp"
#include "smtp/tls_context.hpp"
#include "util/log.hpp"

#include <cstdio>

namespace quillmere::app {
namespace {

// A failed read, a missing setting and a setting stored empty all come back as the empty string,
// so callers only ever test for emptiness.
std::string setting(db::Database& db, const char* key) {
    auto value = db.get_setting(key);
    return value && *value ? **value : std::string();
}

} // namespace

// Fills the dialect in a fixed order: AUTH users, the STARTTLS flag, the host name, then TLS. Each
// TLS failure returns early with the earlier fields already set, so AUTH and STARTTLS still follow
// the settings when dialect.tls stays unset.
smtp::Dialect smtp_dialect(db::Database& db, const std::filesystem::path& data_dir) {
    smtp::Dialect dialect;
    dialect.users = smtp::AuthUsers::parse(setting(db, "smtp_auth_users"));
    // Only the exact text "true" turns this on; "True", "1" or a missing setting leave it off.
    dialect.starttls_required = setting(db, "smtp_starttls_required") == "true";
    // An empty local host name keeps whatever host name the Dialect starts with.
    if (auto host = smtp::local_host_name(); !host.empty())
        dialect.host_name = host;

    std::filesystem::path certificate = setting(db, "smtp_tls_cert");
    std::filesystem::path key = setting(db, "smtp_tls_key");
    // One path set and the other empty is refused outright rather than falling back to the local
    // CA, e.g. smtp_tls_cert set with smtp_tls_key empty gives no TLS at all.
    if (certificate.empty() != key.empty()) {
        log::lib().error("TLS: smtp_tls_cert and smtp_tls_key go together; the TLS ports stay "
                         "closed until both are set or both are empty");
        return dialect;
    }
    // Both empty: the local CA's pair in <data_dir>/tls is used instead; `created` is true only
    // when this call made it, so the trust hint is logged just then.
    if (certificate.empty()) {
        auto local = smtp::ensure_local_certificates(data_dir / "tls", smtp::local_host_name());
        if (!local) {
            log::lib().error("TLS: {}; the TLS ports stay closed", local.error());
            return dialect;
        }
        if (local->created)
            log::lib().info("TLS: made a local certificate authority; clients trust it with "
                            "\"{}\" (see quillmere cert)",
                            local->ca_certificate.string());
        certificate = local->certificate;
        key = local->private_key;
    }
    // The configured pair and the local pair both reach this one step, so a file that cannot be
    // used closes the TLS ports the same way whichever source it came from.
    auto context = smtp::make_server_tls_context(certificate, key);
    if (!context) {
        log::lib().error("TLS: {}; the TLS ports stay closed", context.error());
        return dialect;
    }
    dialect.tls = std::move(*context);
    return dialect;
}

// Exit status: 2 for options that do not parse, 1 when the data directory cannot be resolved or
// the certificates cannot be made, 0 otherwise, --help included.
int run_cert_command(int argc, char** argv) {
    // The options after "cert", parsed as the program's own (only --data-dir matters here).
    auto options = parse_command_line(argc - 1, argv + 1);
    if (!options) {
        std::fprintf(stderr, "quillmere cert: %s\n", options.error().c_str());
        return 2;
    }
    if (options->show_help) {
        std::puts("Usage: quillmere cert [--data-dir DIR]\n"
                  "Prints where the local certificate authority of the TLS ports is, making it\n"
                  "when it is missing, and how mail clients are told to trust it.");
        return 0;
    }
    auto data_dir = resolve_data_dir(*options);
    if (!data_dir) {
        std::fprintf(stderr, "quillmere cert: %s\n", data_dir.error().c_str());
        return 1;
    }
    // A data directory made here is its owner's alone, as the program makes it.
    std::error_code ignored;
    // create_directories returns true only when it made the directory, so an existing directory
    // keeps its permissions; errors here are ignored, and ensure_local_certificates below is what
    // reports a directory it cannot use.
    if (std::filesystem::create_directories(*data_dir, ignored))
        std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
    auto files = smtp::ensure_local_certificates(*data_dir / "tls", smtp::local_host_name());
    if (!files) {
        std::fprintf(stderr, "quillmere cert: %s\n", files.error().c_str());
        return 1;
    }
    // Formatted once because the CA path fills six of the eight placeholders below.
    const std::string ca = files->ca_certificate.string();
    std::string names;
    // Joins the names with ", ": the first name gets no separator because `names` is still empty
    // then, so names a and b give "a, b".
    for (const auto& name : smtp::certificate_names(smtp::local_host_name()))
        names += (names.empty() ? "" : ", ") + name;
    // The arguments must follow the placeholders in order: CA, server certificate, its names, then
    // the CA five more times for the per-client lines.
    std::printf(
        "CA certificate: %s\n"
        "Server certificate: %s (for %s)\n"
        "\n"
        "The STARTTLS port (1587) and the TLS port (1465) present a certificate signed by this\n"
        "CA. Tell the client that sends mail to trust it:\n"
        "  OpenSSL-based (Python smtplib, Django, Ruby, PHP, curl, Go):\n"
        "      export SSL_CERT_FILE=%s\n"
        "  Python requests:     export REQUESTS_CA_BUNDLE=%s\n"
        "  Node.js, Nodemailer: export NODE_EXTRA_CA_CERTS=%s\n"
        "  Java, Jakarta Mail:  keytool -importcert -noprompt -alias quillmere -file %s \\\n"
        "                           -keystore quillmere.jks -storepass changeit\n"
        "                       then -Djavax.net.ssl.trustStore=quillmere.jks\n"
        "  This machine (Debian, Ubuntu):\n"
        "      sudo cp %s /usr/local/share/ca-certificates/quillmere.crt\n"
        "      sudo update-ca-certificates\n"
        "SSL_CERT_FILE replaces the system's list for that process; the settings smtp_tls_cert\n"
        "and smtp_tls_key make the ports use a certificate of your own instead.\n",
        ca.c_str(), files->certificate.string().c_str(), names.c_str(), ca.c_str(), ca.c_str(),
        ca.c_str(), ca.c_str(), ca.c_str());
    return 0;
}

} // namespace quillmere::app
