// The SMTP test client.
#include "support/smtp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillmere::testing {

SmtpClient::SmtpClient(std::uint16_t port, std::chrono::milliseconds read_timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    timeval tv{};
    // E.g. 2500 ms gives 2 s and 500000 µs; reads and writes that wait longer fail with EAGAIN,
    // which bounds every read below.
    tv.tv_sec = read_timeout.count() / 1000;
    tv.tv_usec = (read_timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
}

SmtpClient::~SmtpClient() {
    if (tls_ != nullptr)
        SSL_free(tls_);
    if (tls_context_ != nullptr)
        SSL_CTX_free(tls_context_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool SmtpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (tls_ != nullptr) {
            const int sent = SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()));
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string SmtpClient::reply() {
    for (;;) {
        // Complete lines so far; the reply ends with the first "NNN " line.
        std::size_t at = 0;
        while (true) {
            const auto end = pending_.find("\r\n", at);
            if (end == std::string::npos)
                break;
            // A line of four or more characters with a space at index 3 ends the reply: for
            // "250-a\r\n250 b\r\n" the first line is skipped and both are returned together; bytes
            // after it stay in pending_ for the next call.
            if (end - at >= 4 && pending_[at + 3] == ' ') {
                std::string whole = pending_.substr(0, end + 2);
                pending_.erase(0, end + 2);
                return whole;
            }
            at = end + 2;
        }
        char chunk[4096];
        // errno is cleared so that receive() can tell a TLS stream closed without close_notify
        // (errno still 0) from a reset.
        errno = 0;
    const auto got = receive(chunk, sizeof chunk);
        if (got <= 0)
            return std::exchange(pending_, {});
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

void SmtpClient::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

std::string SmtpClient::read_once() {
    // Bytes left by reply() or closed_without_reply() are returned first, without reading.
    if (!pending_.empty())
        return std::exchange(pending_, {});
    char chunk[4096];
    errno = 0;
    const auto got = receive(chunk, sizeof chunk);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

bool SmtpClient::readable_within(std::chrono::milliseconds wait) {
    // OpenSSL may hold decrypted bytes already taken off the socket, which poll cannot see.
    if (!pending_.empty() || (tls_ != nullptr && SSL_pending(tls_) > 0))
        return true;
    pollfd watched{fd_, POLLIN, 0};
    // End of stream also makes the socket readable, so a closed connection gives true.
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

bool SmtpClient::closed_without_reply() {
    if (!pending_.empty())
        return false;
    char chunk[256];
    errno = 0;
    const auto got = receive(chunk, sizeof chunk);
    if (got == 0)
        return true;
    // A time-out (EAGAIN) gives false; only a reset counts as closing.
    if (got < 0)
        return errno == ECONNRESET;
    // Bytes that did arrive are kept for the next reply() or read_once().
    pending_.append(chunk, static_cast<std::size_t>(got));
    return false;
}

std::uint16_t SmtpClient::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string SmtpClient::transaction(std::string_view from, const std::vector<std::string>& to,
                                    std::string_view data) {
    // Returns the reply when it does not start with the expected code, else nullopt to go on.
    auto step = [&](const std::string& line, std::string_view code) -> std::optional<std::string> {
        auto answer = exchange(line);
        if (!answer.starts_with(code))
            return answer;
        return std::nullopt;
    };
    if (auto refused = step("MAIL FROM:<" + std::string(from) + ">\r\n", "250"))
        return *refused;
    for (const auto& recipient : to)
        if (auto refused = step("RCPT TO:<" + recipient + ">\r\n", "250"))
            return *refused;
    if (auto refused = step("DATA\r\n", "354"))
        return *refused;
    // data already ends with CR LF, so appending ".\r\n" forms the end-of-data line: "hi\r\n" is
    // sent as "hi\r\n.\r\n".
    return exchange(std::string(data) + ".\r\n");
}

std::string SmtpClient::start_tls(const std::string& ca_file, const std::string& name) {
    const auto reason = [] {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return std::string(text);
    };
    tls_context_ = SSL_CTX_new(TLS_client_method());
    // Offers TLS 1.2 or later; with SSL_VERIFY_PEER below, a certificate that does not chain to
    // ca_file fails the handshake.
    SSL_CTX_set_min_proto_version(tls_context_, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(tls_context_, ca_file.c_str(), nullptr) != 1)
        return "cannot read " + ca_file + ": " + reason();
    SSL_CTX_set_verify(tls_context_, SSL_VERIFY_PEER, nullptr);
    tls_ = SSL_new(tls_context_);
    SSL_set_fd(tls_, fd_);
    // An address is checked against the certificate's addresses and is never a server name
    // indication; a name is both.
    in6_addr any{};
    // in6_addr is large enough for either family's result; only whether name parses as an address
    // matters.
    const bool address = ::inet_pton(AF_INET, name.c_str(), &any) == 1 ||
                         ::inet_pton(AF_INET6, name.c_str(), &any) == 1;
    if (address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), name.c_str());
    } else {
        SSL_set_tlsext_host_name(tls_, name.c_str());
        SSL_set1_host(tls_, name.c_str());
    }
    if (SSL_connect(tls_) != 1) {
        std::string why = reason();
        // Freeing tls_ sends later I/O over the plain socket again; the context stays until the
        // destructor.
        SSL_free(tls_);
        tls_ = nullptr;
        return why.empty() ? "handshake failed" : why;
    }
    return {};
}

std::string SmtpClient::tls_version() const {
    return tls_ != nullptr ? SSL_get_version(tls_) : "";
}

long SmtpClient::receive(char* buffer, std::size_t size) {
    if (tls_ == nullptr)
        return ::recv(fd_, buffer, size, 0);
    const int got = SSL_read(tls_, buffer, static_cast<int>(size));
    if (got > 0)
        return got;
    switch (SSL_get_error(tls_, got)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ: // the read timed out
        // EAGAIN makes this look to callers the same as a plain recv time-out.
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        // The server closed the TCP connection without a close_notify.
        if (errno == 0 || errno == ECONNRESET)
            return errno == 0 ? 0 : -1;
        // Any other system error is passed on with its errno.
        return -1;
    default:
        // Any other TLS failure is reported as a reset, so closed_without_reply() treats it as a
        // closed connection.
        errno = ECONNRESET;
        return -1;
    }
}

} // namespace quillmere::testing
