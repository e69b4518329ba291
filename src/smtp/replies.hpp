// Inside the smtp module: the fixed replies of a session, byte for byte as the client reads them,
// line endings included.
#pragma once

#include <string_view>

namespace quillmere::smtp::detail {

inline constexpr std::string_view greeting = "220 Quillmere SMTP Ready\r\n";
// One write, so that a client reading the whole reply at once finds it whole. STARTTLS is offered
// only on the STARTTLS port before the handshake: on the main port, clients that upgrade whenever
// it is offered would then fail to verify a local certificate.
inline constexpr std::string_view hello_reply =
    "250-Quillmere Hello\r\n"
    "250-SIZE 52428800\r\n"
    "250-8BITMIME\r\n"
    "250-PIPELINING\r\n"
    "250-SMTPUTF8\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250-CHUNKING\r\n"
    "250-AUTH PLAIN LOGIN CRAM-MD5\r\n"
    "250 OK\r\n";
inline constexpr std::string_view hello_starttls_reply =
    "250-Quillmere Hello\r\n"
    "250-SIZE 52428800\r\n"
    "250-8BITMIME\r\n"
    "250-PIPELINING\r\n"
    "250-SMTPUTF8\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250-CHUNKING\r\n"
    "250-AUTH PLAIN LOGIN CRAM-MD5\r\n"
    "250-STARTTLS\r\n"
    "250 OK\r\n";
inline constexpr std::string_view ok_reply = "250 OK\r\n";
inline constexpr std::string_view queued_reply = "250 OK message queued\r\n";
inline constexpr std::string_view start_input_reply =
    "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
inline constexpr std::string_view bye_reply = "221 Bye\r\n";
inline constexpr std::string_view cannot_verify_reply = "252 Cannot verify user\r\n";
inline constexpr std::string_view no_starttls_reply = "502 STARTTLS not supported\r\n";
inline constexpr std::string_view ready_for_tls_reply = "220 2.0.0 Ready to start TLS\r\n";
inline constexpr std::string_view tls_active_reply = "503 5.5.1 TLS already active\r\n";
inline constexpr std::string_view starttls_first_reply =
    "530 5.7.0 Must issue a STARTTLS command first\r\n";
inline constexpr std::string_view auth_required_reply = "530 5.7.0 Authentication required\r\n";
inline constexpr std::string_view already_authenticated_reply =
    "503 5.5.1 Already authenticated\r\n";
inline constexpr std::string_view bdat_syntax_reply = "501 5.5.4 Syntax: BDAT size [LAST]\r\n";
inline constexpr std::string_view unknown_reply = "500 Unknown command\r\n";
inline constexpr std::string_view not_queued_reply =
    "451 Requested action aborted: local error in processing\r\n";
inline constexpr std::string_view not_stored_reply =
    "451 4.3.0 Requested action aborted: message could not be stored\r\n";
inline constexpr std::string_view too_many_recipients_reply = "452 4.5.3 Too many recipients\r\n";
inline constexpr std::string_view shutting_down_reply = "421 4.3.2 Service shutting down\r\n";
inline constexpr std::string_view no_storage_reply = "452 4.3.1 Insufficient system storage\r\n";
inline constexpr std::string_view envelope_too_big_reply =
    "552 5.3.4 Envelope size exceeds limit\r\n";
inline constexpr std::string_view header_too_big_reply =
    "552 5.3.4 Message header size exceeds limit\r\n";
inline constexpr std::string_view too_big_reply =
    "552 Message size exceeds fixed maximum message size\r\n";

} // namespace quillmere::smtp::detail
