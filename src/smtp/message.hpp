// One completed SMTP transaction, as the capture server hands it to the pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::smtp {

// How a message came: the session it was sent in. Never the password.
struct SmtpOrigin {
    std::string client;       // the client's IP address
    std::string helo;         // the name given with the last EHLO or HELO; empty without one
    std::uint16_t port = 0;   // the server's port the client connected to
    std::string tls;          // protocol and cipher, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384"; empty in clear
    std::string auth_mechanism; // upper case; empty without AUTH
    std::string auth_user;

    friend bool operator==(const SmtpOrigin&, const SmtpOrigin&) = default;
};

struct RawSmtpMessage {
    // The envelope sender of the last MAIL command; empty when there was none or it was <>.
    std::string from;
    // One entry per RCPT command, in order; duplicates and empty entries stay.
    std::vector<std::string> to;
    // The data lines with their own line endings as sent, dot-unstuffed, without the final ".".
    std::string data;
    // How the message came; empty for a record made by a test or a tool rather than a session.
    SmtpOrigin origin{};

    friend bool operator==(const RawSmtpMessage&, const RawSmtpMessage&) = default;
};

} // namespace quillmere::smtp
