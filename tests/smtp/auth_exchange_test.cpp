// The AUTH exchanges step by step: each client line and the exact reply it gets.
#include "smtp/auth_exchange.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace quillmere::smtp {
namespace {

using util::base64_encode;

// Encodes text as a client would send it in a turn, so the case table can be written in plain
// text.
std::string b64(std::string_view text) { return base64_encode(text); }

// One client line and the exact reply it must get. The first turn's client text goes to start(),
// and every later one goes to answer().
struct Turn {
    std::string client; // the first is what follows "AUTH "
    std::string reply;
};

// One exchange from start to end. users is in the form AuthUsers::parse reads; an empty list
// accepts any well-formed credentials. last is the state after the final turn.
struct Case {
    const char* what;
    std::string users;
    std::vector<Turn> turns;
    AuthExchange::State last;
    // Compared with exchange.user() only when last is succeeded, so failing cases leave it empty.
    std::string user = "";
};

// Replies are compared byte for byte, so each constant includes its CRLF.
const std::string ok = "235 2.7.0 Authentication successful\r\n";
const std::string invalid = "535 5.7.8 Authentication credentials invalid\r\n";
// The two LOGIN prompts, each sent base64-encoded after "334 ".
const std::string username_prompt = "334 VXNlcm5hbWU6\r\n";
const std::string password_prompt = "334 UGFzc3dvcmQ6\r\n";
using State = AuthExchange::State;

TEST(Auth, ExchangesGiveEachLineItsReply) {
    // The explicit length is needed because the literal starts with a NUL; built from the pointer
    // alone the string would stop there and be empty. The length is 1 + 3 + 1 + 6 = 11. With an
    // empty users list these credentials pass.
    const std::string plain_ann = b64(std::string("\0ann\0secret", 11));
    // In the authorisation-identity case, 5 + 1 + 3 + 1 + 6 = 16 bytes are sent, and user() must
    // still be "ann", not the identity before the first NUL. In the LOGIN colon case, only the
    // first colon splits the user from the password. An unpadded base64 answer is refused as
    // undecodable.
    const Case cases[] = {
        {"PLAIN with an initial response", "", {{"PLAIN " + plain_ann, ok}}, State::succeeded, "ann"},
        {"PLAIN, the response after an empty challenge", "",
         {{"PLAIN", "334 \r\n"}, {plain_ann, ok}}, State::succeeded, "ann"},
        {"lower-case mechanism", "", {{"plain " + plain_ann, ok}}, State::succeeded, "ann"},
        {"PLAIN with an authorisation identity", "ann:secret",
         {{"PLAIN " + b64(std::string("admin\0ann\0secret", 16)), ok}}, State::succeeded, "ann"},
        {"PLAIN, wrong password", "ann:secret",
         {{"PLAIN " + b64(std::string("\0ann\0guess", 10)), invalid}}, State::failed},
        {"PLAIN without its NULs", "",
         {{"PLAIN " + b64("annsecret"), "501 5.5.2 Malformed authentication response\r\n"}},
         State::failed},
        {"LOGIN with two prompts", "",
         {{"LOGIN", username_prompt}, {b64("bob"), password_prompt}, {b64("pw"), ok}},
         State::succeeded, "bob"},
        {"LOGIN with the user name given at once", "bob:pw",
         {{"LOGIN " + b64("bob"), password_prompt}, {b64("pw"), ok}}, State::succeeded, "bob"},
        {"LOGIN, a password with a colon", "bob:p:w",
         {{"LOGIN", username_prompt}, {b64("bob"), password_prompt}, {b64("p:w"), ok}},
         State::succeeded, "bob"},
        {"LOGIN, unknown user", "bob:pw",
         {{"LOGIN", username_prompt}, {b64("eve"), password_prompt}, {b64("pw"), invalid}},
         State::failed},
        {"cancelled with *", "",
         {{"LOGIN", username_prompt}, {"*", "501 5.0.0 Authentication cancelled\r\n"}},
         State::failed},
        {"not base64", "",
         {{"LOGIN", username_prompt}, {"b@d!", "501 5.5.2 Cannot decode response\r\n"}},
         State::failed},
        {"base64 without its padding", "",
         {{"PLAIN", "334 \r\n"}, {"AGFubgBzZWNyZXQ", "501 5.5.2 Cannot decode response\r\n"}},
         State::failed},
        {"an unknown mechanism", "", {{"GSSAPI", "504 5.5.4 Unrecognized authentication type\r\n"}},
         State::failed},
        {"no mechanism", "", {{"", "501 5.5.4 Syntax: AUTH mechanism\r\n"}}, State::failed},
    };
    // Each case gets its own AuthUsers and AuthExchange, so no state carries from one case to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AuthUsers users = AuthUsers::parse(c.users);
        // The second argument is the name that CRAM-MD5 challenges end with, as the next test
        // checks with "@box>".
        AuthExchange exchange(users, "box");
        // Holds the result of the last turn once the loop ends.
        AuthExchange::Step step{};
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            step = i == 0 ? exchange.start(c.turns[i].client) : exchange.answer(c.turns[i].client);
            EXPECT_EQ(step.reply, c.turns[i].reply) << "turn " << i;
            // Every turn but the last must leave the exchange waiting for more. ASSERT returns
            // from the whole test, so a failure here also skips the remaining cases.
            if (i + 1 < c.turns.size())
                ASSERT_EQ(step.state, State::challenge) << "turn " << i;
        }
        EXPECT_EQ(step.state, c.last);
        if (c.last == State::succeeded) {
            EXPECT_EQ(exchange.user(), c.user);
        }
    }
}

// The digest a client computes from the challenge (RFC 2195).
std::string cram_response(const std::string& reply, std::string_view user,
                          std::string_view password) {
    // Removes the four characters of "334 " and the two of CRLF. For example, a 9-byte reply "334
    // XYZ\r\n" gives substr(4, 3), which is "XYZ".
    auto challenge = util::base64_decode(std::string_view(reply).substr(4, reply.size() - 6));
    EXPECT_TRUE(challenge) << reply;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC-MD5 keyed with the password over the decoded challenge; size receives the digest
    // length, 16 bytes for MD5.
    HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(challenge->data()), challenge->size(), mac, &size);
    std::string digest;
    // Room for two hex digits and the terminating NUL that snprintf writes.
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        // Two lower-case hex digits per byte, so an MD5 digest becomes 32 characters.
        std::snprintf(two, sizeof two, "%02x", mac[i]);
        digest += two;
    }
    // The response is the user name, one space and the hex digest, all base64-encoded.
    return b64(std::string(user) + " " + digest);
}

TEST(Auth, CramMd5ChecksTheDigestOfAFreshChallenge) {
    // A comma followed by a space separates the two pairs.
    AuthUsers users = AuthUsers::parse("tim:tanstaaf, other:x");
    struct Case {
        const char* what;
        std::string password;
        std::string reply;
    };
    // The wrong password starts with the right one, so only the whole key gives the expected
    // digest.
    const Case cases[] = {
        {"right password", "tanstaaf", ok},
        {"wrong password", "tanstaaftanstaaf", invalid},
    };
    // Starts empty, so the first case compares against "" and the second against the first case's
    // challenge. Two exchanges must never share a challenge.
    std::string earlier_challenge;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AuthExchange exchange(users, "box");
        auto first = exchange.start("CRAM-MD5");
        ASSERT_EQ(first.state, State::challenge);
        ASSERT_TRUE(first.reply.starts_with("334 ")) << first.reply;
        auto challenge = util::base64_decode(first.reply.substr(4, first.reply.size() - 6));
        ASSERT_TRUE(challenge);
        // The challenge has the form "<...@box>", taking "box" from the name given to the
        // constructor.
        EXPECT_TRUE(challenge->starts_with("<") && challenge->ends_with("@box>")) << *challenge;
        EXPECT_NE(*challenge, earlier_challenge);
        earlier_challenge = *challenge;
        // The digest is computed from this exchange's own challenge, so a fresh challenge still
        // verifies.
        EXPECT_EQ(exchange.answer(cram_response(first.reply, "tim", c.password)).reply, c.reply);
    }
    // Without configured users any well-formed response is taken, and its user name kept.
    AuthUsers anyone;
    // A default-constructed AuthUsers holds no users, so any well-formed CRAM-MD5 response is
    // accepted.
    AuthExchange open(anyone, "box");
    auto first = open.start("CRAM-MD5");
    EXPECT_EQ(open.answer(cram_response(first.reply, "who", "ever")).reply, ok);
    // The user name comes from the part of the response before the space.
    EXPECT_EQ(open.user(), "who");
    EXPECT_EQ(open.mechanism(), "CRAM-MD5");
}

TEST(Auth, UsersParseFromPairsSeparatedBySpacesOrCommas) {
    // The input is traced as follows. " ann:one" gives ann/one. "bob:t:w:o" splits at its first
    // colon. "carol:" ends at the spaces with an empty password. "nocolon" has no colon and adds
    // nothing. ":empty" has an empty user name. "dave:" has an empty password.
    AuthUsers users = AuthUsers::parse(" ann:one,bob:t:w:o\ncarol:  nocolon :empty dave:");
    // Any parsed pair makes authentication required.
    EXPECT_TRUE(users.required());
    EXPECT_TRUE(users.accepts("ann", "one"));
    EXPECT_TRUE(users.accepts("bob", "t:w:o"));
    EXPECT_TRUE(users.accepts("dave", ""));
    // White space ends a password: "carol:" has an empty one, "nocolon" is no part of it.
    EXPECT_TRUE(users.accepts("carol", ""));
    EXPECT_FALSE(users.accepts("carol", "nocolon"));
    EXPECT_FALSE(users.accepts("nocolon", ""));
    EXPECT_FALSE(users.accepts("", "empty"));
    EXPECT_FALSE(users.accepts("ann", "on"));
    // White space alone parses to no users, so nothing is required.
    EXPECT_FALSE(AuthUsers::parse("  ").required());
    // With no users, any name and password pass.
    EXPECT_TRUE(AuthUsers::parse("").accepts("anyone", "anything"));
}

} // namespace
} // namespace quillmere::smtp
