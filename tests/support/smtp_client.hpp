// A blocking SMTP client on loopback whose reads give up after a time-out, so that a server that
// does not answer fails the test instead of hanging it. It sends exact bytes and reads whole
// replies; the SMTP tests, and every test that feeds a running program mail, use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace quillmere::testing {

class SmtpClient {
public:
    explicit SmtpClient(std::uint16_t port,
                        std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // False when the server has closed the connection or reset it.
    bool send(std::string_view bytes);
    // One whole reply: lines up to the first whose fourth character is a space. Whatever was
    // received when the server closed the connection or the read timed out, otherwise.
    std::string reply();
    std::string exchange(std::string_view line) {
        send(line);
        return reply();
    }
    // Half-closes the connection: the server reads end of stream after what was sent.
    void finish_sending();
    // Whatever one read returns.
    std::string read_once();
    // Whether any byte arrives (or the connection ends) within `wait`.
    bool readable_within(std::chrono::milliseconds wait);
    // True when the server closes the connection (end of stream or reset) before sending
    // anything more; false when bytes arrive or nothing happens within the read time-out.
    bool closed_without_reply();
    // The client's own port, as the server sees it.
    std::uint16_t local_port() const;
    // One whole transaction (MAIL, RCPT for each recipient, DATA and `data`, which ends with CR LF
    // and holds no line of a lone "."): the final reply. Stops at the first reply that is not
    // 250 or 354 and returns it.
    std::string transaction(std::string_view from, const std::vector<std::string>& to,
                            std::string_view data);

    // A TLS handshake over the connection, trusting only the CA in `ca_file` and checking the
    // server's certificate for `name`; from then on everything goes through TLS. Empty on
    // success, else OpenSSL's reason.
    std::string start_tls(const std::string& ca_file, const std::string& name = "localhost");
    // The TLS version agreed, e.g. "TLSv1.3"; empty in clear text.
    std::string tls_version() const;

private:
    // One read, through TLS once it is on: the bytes, 0 at the end of the stream, -1 on an error
    // (errno says which; ECONNRESET for a TLS stream cut off).
    long receive(char* buffer, std::size_t size);

    int fd_ = -1;
    std::string pending_;
    ssl_ctx_st* tls_context_ = nullptr;
    ssl_st* tls_ = nullptr;
};

} // namespace quillmere::testing
