// The local certificate authority and the server certificate of the TLS ports, made with
// OpenSSL and kept as PEM files in the data directory.
#include "smtp/local_ca.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace quillmere::smtp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Lets a unique_ptr free an OpenSSL object with that object's own free function, given as a
// template argument, so each alias below carries no deleter state.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Long enough that nobody has to trust a new CA every year; renewal needs no action either way.
constexpr auto ca_lifetime = std::chrono::days(3650);
// Within what mail programs and browsers accept for a certificate of a private CA.
constexpr auto server_lifetime = std::chrono::days(397);
// Both loaded pairs are judged against now plus these 30 days, so a certificate that ends within
// that window is remade rather than left to expire.
constexpr auto renew_before = std::chrono::days(30);
// A client whose clock is a little behind must not see a certificate from the future.
constexpr auto backdate = std::chrono::hours(1);

// Appends the oldest queued OpenSSL error, if there is one, and then empties the error queue, so a
// stale entry is never reported with a later, unrelated failure.
std::string openssl_error(std::string_view what) {
    std::string text(what);
    if (unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

std::time_t to_time_t(Clock::time_point t) { return Clock::to_time_t(t); }

// Every open failure maps to "missing". The text is not parsed here, so an empty or damaged file
// comes back as a value and fails later in parse_certificate or parse_key.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("missing"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written beside its place and renamed over it, so a reader never finds half a key, and created
// with its final mode, so a key is never readable by others even for a moment.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text,
                                            mode_t mode) {
    // The temporary lies in the same directory as its target, so the rename below replaces the
    // target in one step.
    const fs::path temporary = path.string() + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected("Could not write " + temporary.string() + ": " + std::strerror(errno));
    // fchmod sets the mode again because open applies the umask to `mode`, and a leftover ".new"
    // file that already exists keeps its old mode under O_CREAT.
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. A write that returns zero counts as a
        // failure, which ends the loop instead of spinning.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // errno is kept before close can overwrite it, so the message names the step that failed
    // first.
    int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // When write or fsync failed, saved already holds that cause; only a failed rename takes a
        // fresh errno.
        if (ok) saved = errno;
        ::unlink(temporary.c_str());
        return std::unexpected("Could not write " + path.string() + ": " + std::strerror(saved));
    }
    return {};
}

Certificate parse_certificate(std::string_view pem) {
    // The memory BIO reads pem in place, so the text must outlive bio. No BIO, or no certificate
    // found in the text, yields an empty Certificate.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key parse_key(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Runs a PEM writer against a memory BIO and copies out what it wrote. An empty string means the
// BIO or the writer failed, which write_pair checks for.
template <typename Write> std::string to_pem(Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* certificate) {
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

std::string pem_of(EVP_PKEY* key) {
    // The key is written unencrypted, with no cipher and no passphrase; what protects it is the
    // 0600 mode given by write_pair.
    return to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// True when the certificate has already begun at now and still runs past until. For example, with
// until = now + 30 days, a certificate ending in 20 days fails.
bool valid_until_past(const X509* certificate, Clock::time_point now, Clock::time_point until) {
    return ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), to_time_t(now)) <= 0 &&
           ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), to_time_t(until)) > 0;
}

bool is_ip_literal(std::string_view name) {
    return name.find(':') != std::string_view::npos ||
           name.find_first_not_of("0123456789.") == std::string_view::npos;
}

// IP names are matched against the IP entries of the certificate. Host names are matched with
// wildcards disabled, so a "*." entry never counts as covering a name.
bool covers(X509* certificate, const std::string& name) {
    if (is_ip_literal(name)) return X509_check_ip_asc(certificate, name.c_str(), 0) == 1;
    return X509_check_host(certificate, name.data(), name.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                           nullptr) == 1;
}

struct Pair {
    Certificate certificate;
    Key key;
};

// Builds the extension from OpenSSL's configuration-string syntax. The context supplies the issuer
// and the subject, so that values such as "hash" and "keyid:always" can compute key identifiers.
// The -1 appends the extension at the end.
std::expected<void, std::string> add_extension(X509* certificate, X509* issuer, int nid,
                                               const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        return std::unexpected(openssl_error("Could not add a certificate extension"));
    return {};
}

// A certificate for `subject_name` with a new P-256 key, signed by `issuer` (itself when null).
std::expected<Pair, std::string>
make_certificate(const std::string& subject_name, const Pair* issuer, Clock::time_point now,
                 Clock::duration lifetime,
                 const std::vector<std::pair<int, std::string>>& extensions) {
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    BigNumber serial(BN_new());
    // Any failed allocation stops here, before anything is set on the certificate.
    if (!key || !certificate || !serial) return std::unexpected(openssl_error("Could not make a key"));
    // A random serial, so that a renewed certificate never repeats one a client has cached.
    if (BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        return std::unexpected(openssl_error("Could not make a serial number"));
    X509_set_version(certificate.get(), X509_VERSION_3);
    // notBefore lies one hour back and notAfter lies `lifetime` ahead, so a server certificate
    // made now runs 397 days plus that hour.
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), to_time_t(now - backdate));
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), to_time_t(now + lifetime));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The subject becomes O=Quillmere, CN=subject_name. The issuer name is then copied from the
    // signer, so a self-signed CA ends up with issuer equal to subject.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Quillmere"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject_name.c_str()), -1, -1, 0);
    // Without an issuer, the certificate is signed with its own new key; this is how make_ca makes
    // a root.
    X509* signer = issuer ? issuer->certificate.get() : certificate.get();
    EVP_PKEY* signing_key = issuer ? issuer->key.get() : key.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    X509_set_pubkey(certificate.get(), key.get());
    // Extensions are added after the public key has been set and in list order. Both lists below
    // put the subject key identifier before the authority key identifier, so for a self-signed CA
    // the identifier that the authority entry refers to is already on the certificate.
    for (const auto& [nid, value] : extensions)
        if (auto added = add_extension(certificate.get(), signer, nid, value); !added)
            return std::unexpected(added.error());
    // X509_sign returns the size of the signature, and 0 on failure.
    if (X509_sign(certificate.get(), signing_key, EVP_sha256()) == 0)
        return std::unexpected(openssl_error("Could not sign a certificate"));
    return Pair{std::move(certificate), std::move(key)};
}

std::expected<Pair, std::string> make_ca(std::string_view host_name, Clock::time_point now) {
    std::string subject = "Quillmere local CA";
    // For example, host "build01" gives "Quillmere local CA on build01". pathlen:0 lets this CA
    // sign end-entity certificates only.
    if (!host_name.empty()) subject += " on " + std::string(host_name);
    return make_certificate(subject, nullptr, now, ca_lifetime,
                            {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
}

std::expected<Pair, std::string> make_server(const Pair& ca, const std::vector<std::string>& names,
                                             Clock::time_point now) {
    std::string alternative;
    for (const auto& name : names)
        alternative += (alternative.empty() ? "" : ",") +
                       std::string(is_ip_literal(name) ? "IP:" : "DNS:") + name;
    return make_certificate("localhost", &ca, now, server_lifetime,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, alternative},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
}

// The pair in `certificate_file` and `key_file`, when both read and belong together.
std::optional<Pair> load_pair(const fs::path& certificate_file, const fs::path& key_file) {
    auto certificate_text = read_file(certificate_file);
    auto key_text = read_file(key_file);
    // A missing file, a PEM that does not parse, or a key that does not match the certificate all
    // give nullopt, and the caller then makes a new pair.
    if (!certificate_text || !key_text) return std::nullopt;
    Pair pair{parse_certificate(*certificate_text), parse_key(*key_text)};
    // Drops whatever errors PEM parsing left queued, so that a later openssl_error does not report
    // them.
    ERR_clear_error();
    if (!pair.certificate || !pair.key ||
        X509_check_private_key(pair.certificate.get(), pair.key.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return pair;
}

bool ca_usable(const Pair& ca, Clock::time_point now) {
    // X509_check_ca returns a positive value only for a certificate that can act as a CA.
    return X509_check_ca(ca.certificate.get()) > 0 &&
           valid_until_past(ca.certificate.get(), now, now + renew_before);
}

bool server_usable(const Pair& server, const Pair& ca, const std::vector<std::string>& names,
                   Clock::time_point now) {
    X509* certificate = server.certificate.get();
    // Requires both a matching issuer and a signature that verifies against the current CA key. A
    // server certificate from an earlier CA with the same name therefore fails the signature
    // check.
    bool signed_by_ca = X509_check_issued(ca.certificate.get(), certificate) == X509_V_OK &&
                        X509_verify(certificate, ca.key.get()) == 1;
    ERR_clear_error();
    if (!signed_by_ca || !valid_until_past(certificate, now, now + renew_before)) return false;
    // A name that is not covered, such as a host name added after the certificate was made, causes
    // a remake.
    for (const auto& name : names)
        if (!covers(certificate, name)) return false;
    return true;
}

std::expected<void, std::string> write_pair(const Pair& pair, const fs::path& certificate_file,
                                            const std::string& certificate_pem,
                                            const fs::path& key_file) {
    // The certificate PEM is passed in rather than encoded here, because the server file holds the
    // whole chain.
    std::string key_pem = pem_of(pair.key.get());
    if (certificate_pem.empty() || key_pem.empty())
        return std::unexpected(openssl_error("Could not encode a certificate"));
    // The key first: a certificate on disk without its key would be taken for a finished pair.
    if (auto written = write_file(key_file, key_pem, 0600); !written) return written;
    return write_file(certificate_file, certificate_pem, 0644);
}

} // namespace

std::string local_host_name() {
    char buffer[256] = {};
    // The buffer starts zeroed and its last byte is never passed to gethostname, so the result
    // always ends in a terminator even when the name is truncated. A failure gives "".
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

std::vector<std::string> certificate_names(std::string_view host_name) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    std::string host;
    // Lower-cases ASCII only, regardless of locale. For example, "Mail-Host.Example" becomes
    // "mail-host.example".
    for (char c : host_name) host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Only a name a certificate can carry as DNS; anything else would make the CA refuse to sign.
    bool usable = !host.empty() && host.size() <= 253 && host != "localhost" &&
                  host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") ==
                      std::string::npos &&
                  host.front() != '.' && host.front() != '-' && host.back() != '.' &&
                  !is_ip_literal(host);
    // "localhost" is excluded above, so the name never appears twice in the list.
    if (usable) names.push_back(host);
    return names;
}

std::expected<LocalCertificates, std::string>
ensure_local_certificates(const fs::path& directory, std::string_view host_name,
                          Clock::time_point now) {
    std::error_code error;
    // An existing directory is not an error here. permissions() then forces mode 0700 on it, even
    // if it existed before with a wider mode.
    fs::create_directories(directory, error);
    if (error) return std::unexpected("Could not create " + directory.string() + ": " + error.message());
    fs::permissions(directory, fs::perms::owner_all, error);
    if (error) return std::unexpected("Could not protect " + directory.string() + ": " + error.message());

    LocalCertificates files{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
    const fs::path ca_key = directory / "ca.key";
    const auto names = certificate_names(host_name);

    auto ca = load_pair(files.ca_certificate, ca_key);
    // A CA that is missing, damaged, not a CA, or near its end is replaced. files.created then
    // forces a new server certificate as well, because the old one was signed by the replaced key.
    if (!ca || !ca_usable(*ca, now)) {
        auto made = make_ca(host_name, now);
        if (!made) return std::unexpected(made.error());
        if (auto written = write_pair(*made, files.ca_certificate, pem_of(made->certificate.get()), ca_key);
            !written)
            return std::unexpected(written.error());
        // From here on, ca is the pair that signs the server certificate.
        ca = std::move(*made);
        files.created = true;
    }

    // server.pem holds the chain, so a client that was given only the CA can build it.
    auto server = load_pair(files.certificate, files.private_key);
    // At this point, files.created can only mean that the CA was just remade.
    if (files.created || !server || !server_usable(*server, *ca, names, now)) {
        auto made = make_server(*ca, names, now);
        if (!made) return std::unexpected(made.error());
        // The server certificate first, then the CA certificate, each re-encoded from its loaded
        // or new pair.
        std::string chain = pem_of(made->certificate.get()) + pem_of(ca->certificate.get());
        if (auto written = write_pair(*made, files.certificate, chain, files.private_key); !written)
            return std::unexpected(written.error());
        files.created = true;
    }
    // created stays false only when both pairs were loaded and found usable.
    return files;
}

} // namespace quillmere::smtp
