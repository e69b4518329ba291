// AUTH PLAIN, LOGIN and CRAM-MD5, with the replies RFC 4954 gives each outcome.
#include "smtp/auth_exchange.hpp"

#include "util/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>

namespace quillmere::smtp {
namespace {

constexpr std::string_view succeeded_reply = "235 2.7.0 Authentication successful\r\n";
constexpr std::string_view invalid_reply = "535 5.7.8 Authentication credentials invalid\r\n";
constexpr std::string_view cancelled_reply = "501 5.0.0 Authentication cancelled\r\n";
constexpr std::string_view undecodable_reply = "501 5.5.2 Cannot decode response\r\n";
constexpr std::string_view malformed_reply = "501 5.5.2 Malformed authentication response\r\n";
constexpr std::string_view no_mechanism_reply = "501 5.5.4 Syntax: AUTH mechanism\r\n";
constexpr std::string_view unknown_mechanism_reply =
    "504 5.5.4 Unrecognized authentication type\r\n";

// Sizes are compared first. Then every byte is compared with CRYPTO_memcmp, whose time does not
// depend on where the bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Upper-cases ASCII letters only, so "plain" and "Cram-Md5" name the same mechanisms as their
// upper-case forms.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Two lower-case digits per byte, high nibble first: 0x3f becomes "3f". This matches the digest
// form that cram compares against.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

} // namespace

// Entries are split on spaces, tabs, line breaks and commas, then at their first colon: "ann:pw1,
// bob:a:b" gives ann with pw1 and bob with a:b. An entry with no colon or an empty name is
// skipped. An empty password, as in "carol:", is kept.
AuthUsers AuthUsers::parse(std::string_view text) {
    AuthUsers users;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_separator(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        std::string_view entry = text.substr(at, end - at);
        if (auto colon = entry.find(':'); colon != std::string_view::npos && colon > 0)
            users.users_.emplace_back(entry.substr(0, colon), entry.substr(colon + 1));
        at = end;
    }
    return users;
}

// Names compare exactly, case included. The first match wins, so a repeated name keeps its first
// password.
std::optional<std::string_view> AuthUsers::password_of(std::string_view user) const {
    for (const auto& [name, password] : users_)
        if (name == user)
            return password;
    return std::nullopt;
}

bool AuthUsers::accepts(std::string_view user, std::string_view password) const {
    // When required() is false, every name and password is accepted.
    if (!required())
        return true;
    auto expected = password_of(user);
    return expected && same_secret(*expected, password);
}

AuthExchange::AuthExchange(const AuthUsers& users, std::string host)
    : users_(users), host_(std::move(host)) {}

AuthExchange::Step AuthExchange::challenge(Expect next, std::string_view text) {
    // expect_ is set before the 334 line goes out, because answer decides what the client's next
    // line means from it.
    expect_ = next;
    return {State::challenge, "334 " + util::base64_encode(text) + "\r\n"};
}

AuthExchange::Step AuthExchange::check(std::string_view user, std::string_view password) {
    if (!users_.accepts(user, password))
        return {State::failed, std::string(invalid_reply)};
    // user_ is set only on success.
    user_ = std::string(user);
    return {State::succeeded, std::string(succeeded_reply)};
}

AuthExchange::Step AuthExchange::start(std::string_view arguments) {
    const auto space = arguments.find(' ');
    // The first word, upper-cased, names the mechanism. Whatever follows, with its leading spaces
    // dropped, is the initial response.
    mechanism_ = upper(arguments.substr(0, space));
    std::string_view initial =
        space == std::string_view::npos ? std::string_view{} : arguments.substr(space + 1);
    while (!initial.empty() && initial.front() == ' ')
        initial.remove_prefix(1);
    const bool has_initial = !initial.empty();
    if (mechanism_.empty())
        return {State::failed, std::string(no_mechanism_reply)};

    if (mechanism_ == "PLAIN") {
        // expect_ must be set before answer(initial), which dispatches on it. With LOGIN an
        // initial response is taken as the user name, and the password is asked for next.
        expect_ = Expect::plain_response;
        return has_initial ? answer(initial) : challenge(Expect::plain_response, "");
    }
    if (mechanism_ == "LOGIN") {
        expect_ = Expect::login_user;
        return has_initial ? answer(initial) : challenge(Expect::login_user, "Username:");
    }
    // CRAM-MD5 takes no initial response; a request that carries one falls through to the
    // unrecognized-mechanism reply.
    if (mechanism_ == "CRAM-MD5" && !has_initial) {
        unsigned char nonce[12];
        randombytes_buf(nonce, sizeof nonce);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        // The challenge is kept for cram to sign with HMAC later. Its shape is <24 hex
        // digits.seconds@host>, from 12 random bytes and the current Unix time.
        cram_challenge_ =
            "<" + hex(nonce, sizeof nonce) + "." + std::to_string(seconds) + "@" + host_ + ">";
        return challenge(Expect::cram_response, cram_challenge_);
    }
    return {State::failed, std::string(unknown_mechanism_reply)};
}

AuthExchange::Step AuthExchange::answer(std::string_view line) {
    // A client's "*" cancels the exchange at any step.
    if (line == "*")
        return {State::failed, std::string(cancelled_reply)};
    // "=" is an empty initial response (RFC 4954 section 4).
    std::optional<std::string> decoded =
        line == "=" ? std::optional<std::string>("") : util::base64_decode(line);
    if (!decoded)
        return {State::failed, std::string(undecodable_reply)};
    switch (expect_) {
    case Expect::plain_response:
        return plain(*decoded);
    case Expect::login_user:
        user_ = *decoded;
        return challenge(Expect::login_password, "Password:");
    case Expect::login_password: {
        // Moving the name out leaves user_ empty, so a failed password leaves no user behind;
        // check sets it again only on success.
        std::string user = std::move(user_);
        return check(user, *decoded);
    }
    case Expect::cram_response:
        return cram(*decoded);
    }
    // Reached only if expect_ holds none of the four listed values.
    return {State::failed, std::string(malformed_reply)};
}

// authzid NUL authcid NUL password (RFC 4616); the identity that counts is authcid.
AuthExchange::Step AuthExchange::plain(std::string_view response) {
    // "\0ann\0pw" gives user ann and password pw. Any authzid before the first NUL is ignored, and
    // everything after the second NUL, further NULs included, is the password.
    const auto first = response.find('\0');
    const auto second =
        first == std::string_view::npos ? first : response.find('\0', first + 1);
    if (second == std::string_view::npos)
        return {State::failed, std::string(malformed_reply)};
    return check(response.substr(first + 1, second - first - 1), response.substr(second + 1));
}

// "user hexdigest", the digest an HMAC-MD5 of the challenge keyed with the password (RFC 2195).
AuthExchange::Step AuthExchange::cram(std::string_view response) {
    // Splits at the last space, so the name itself may contain spaces. The digest must be exactly
    // 32 characters, the hex form of MD5's 16 bytes.
    const auto space = response.rfind(' ');
    if (space == std::string_view::npos || space == 0 || response.size() - space - 1 != 32)
        return {State::failed, std::string(malformed_reply)};
    std::string_view user = response.substr(0, space);
    std::string_view digest = response.substr(space + 1);
    // When no users are required, any well-formed response succeeds and its name is recorded.
    if (users_.required()) {
        auto password = users_.password_of(user);
        if (!password)
            return {State::failed, std::string(invalid_reply)};
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_size = 0;
        HMAC(EVP_md5(), password->data(), static_cast<int>(password->size()),
             reinterpret_cast<const unsigned char*>(cram_challenge_.data()), cram_challenge_.size(),
             mac, &mac_size);
        // Clients write the digest in lower case; upper case is read the same.
        std::string given(digest);
        // Only A-F are lowered. Any other byte that is not hex stays as it is and fails the
        // comparison.
        for (char& c : given)
            if (c >= 'A' && c <= 'F')
                c = static_cast<char>(c - 'A' + 'a');
        if (!same_secret(hex(mac, mac_size), given))
            return {State::failed, std::string(invalid_reply)};
    }
    user_ = std::string(user);
    return {State::succeeded, std::string(succeeded_reply)};
}

} // namespace quillmere::smtp
