// The AUTH exchanges of RFC 4954 (PLAIN, LOGIN, CRAM-MD5) as a small machine the session feeds
// with the client's lines; it owns no socket, so every step can be tried without one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::smtp {

// The user names and passwords that AUTH accepts. Empty: any name and any password.
class AuthUsers {
public:
    AuthUsers() = default;
    // "user:password" pairs separated by white space or commas; a password may hold ':'.
    // Entries without a ':' or with an empty name are ignored.
    static AuthUsers parse(std::string_view text);

    bool required() const { return !users_.empty(); }
    bool accepts(std::string_view user, std::string_view password) const;
    // The password of `user`, for CRAM-MD5, which needs it to check the digest.
    std::optional<std::string_view> password_of(std::string_view user) const;

private:
    std::vector<std::pair<std::string, std::string>> users_;
};

// The mechanisms offered in the EHLO reply, in the order offered.
inline constexpr std::string_view auth_mechanisms = "PLAIN LOGIN CRAM-MD5";

class AuthExchange {
public:
    enum class State { challenge, succeeded, failed };
    struct Step {
        State state;
        std::string reply; // CR LF included
    };

    // The exchange that "AUTH <arguments>" starts; `arguments` is what follows "AUTH ", with
    // its line ending removed. `host` goes into the CRAM-MD5 challenge.
    AuthExchange(const AuthUsers& users, std::string host);
    Step start(std::string_view arguments);
    // The client's answer to the last challenge, without its line ending.
    Step answer(std::string_view line);

    // After success: the mechanism (upper case) and the user name the client gave.
    const std::string& mechanism() const { return mechanism_; }
    const std::string& user() const { return user_; }

private:
    enum class Expect { plain_response, login_user, login_password, cram_response };
    Step challenge(Expect next, std::string_view text);
    Step check(std::string_view user, std::string_view password);
    Step plain(std::string_view response);
    Step cram(std::string_view response);

    const AuthUsers& users_;
    std::string host_;
    Expect expect_ = Expect::plain_response;
    std::string mechanism_;
    std::string user_;
    std::string cram_challenge_;
};

} // namespace quillmere::smtp
