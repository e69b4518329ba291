// The header map of a message stored by a version that wrote structured fields blank: the page
// and the API show it made again from the message's header section; a current map is shown as
// stored.
#include "commands/api.hpp"
#include "commands/commands.hpp"

#include "db/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::commands {
namespace {

const std::string raw =
    "Received: from a.example by b.example;\r\n\tTue, 14 Nov 2023 22:13:20 +0000\r\n"
    "From: =?utf-8?q?S=C3=A9nder?= <s@example.com>\r\n"
    "To: dev@example.com\r\n"
    "Subject: Hi\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "\r\n"
    "Body\r\nFrom: not a header\r\n";

const std::string remade =
    R"({"Received":["from a.example by b.example;\tTue, 14 Nov 2023 22:13:20 +0000"],)"
    R"("From":["Sénder <s@example.com>"],"To":["dev@example.com"],"Subject":["Hi"],)"
    R"("Date":["Tue, 14 Nov 2023 22:13:20 +0000"]})";

TEST(HeaderMap, AnOlderStoresBlankMapIsMadeAgainOnRead) {
    testing::TempDir dir;
    auto db = db::Database::open(dir / "quillmere.db").value();
    db::NewEmail email;
    email.inbox_id = db->get_or_create_default_inbox().value().id;
    email.raw_source = raw;
    email.headers_json = R"({"Received":[""],"From":[""],"To":[""],"Subject":["Hi"],"Date":[""]})";
    const std::string old = db->insert_email(email).value();
    // A map written now is shown as stored, whatever the raw source says.
    email.headers_json = R"({"From":["Shown <as@stored.example>"],"Subject":["Hi"]})";
    const std::string current = db->insert_email(email).value();

    const auto page = get_email(*db, old).value();
    EXPECT_EQ(util::Json::parse(page["headers_json"].get<std::string>()), util::Json::parse(remade));
    const auto record = api::message(*db, old).value();
    EXPECT_EQ(record["headers"], util::Json::parse(remade));

    EXPECT_EQ(get_email(*db, current).value()["headers_json"].get<std::string>(),
              email.headers_json);
    EXPECT_EQ(api::message(*db, current).value()["headers"], util::Json::parse(email.headers_json));
}

} // namespace
} // namespace quillmere::commands
