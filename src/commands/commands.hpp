// The page's commands over stored data: one function per command, each returning its JSON result
// or an error text that the page receives unchanged.
#pragma once

#include "checker/link_checker.hpp"
#include "db/database.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::commands {

using Result = std::expected<util::Json, std::string>;

// Inboxes.
Result list_inboxes(db::Database& db);
Result create_inbox(db::Database& db, const std::string& name, const std::string& address);
Result delete_inbox(db::Database& db, const std::string& id);

// Messages. An absent limit is 200 and an absent offset 0.
Result list_emails(db::Database& db, const std::optional<std::string>& inbox_id,
                   std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
Result search_emails(db::Database& db, const std::string& query,
                     const std::optional<std::string>& inbox_id);
// The message as it was before this call marked it read; null when there is none.
Result get_email(db::Database& db, const std::string& id);
// How a message came over SMTP (client, HELO name, port, TLS, AUTH); null when unknown.
Result get_smtp_session(db::Database& db, const std::string& id);
Result delete_email(db::Database& db, const std::string& id);
Result delete_all_emails(db::Database& db, const std::optional<std::string>& inbox_id);
Result list_attachments(db::Database& db, const std::string& email_id);
Result get_link_checks(db::Database& db, const std::string& email_id);
Result get_stats(db::Database& db);

// Settings.
Result get_setting(db::Database& db, const std::string& key);
Result update_setting(db::Database& db, const std::string& key, const std::string& value);
Result get_all_settings(db::Database& db);

// Content for the viewer.
Result export_email_eml(db::Database& db, const std::string& id);
// The message's bytes as received, as base64 text (raw_source is their UTF-8 reading, which
// differs for 8-bit mail); "Email not found" when there is none.
Result export_email_raw(db::Database& db, const std::string& id);
// The content as base64 text, or null when there is no such content.
Result get_attachment_content(db::Database& db, const std::string& id);
// sanitize_html is in commands/sanitize_html.hpp: it cannot fail and needs no store.

// Checks.
// Checks the message's pending links (GET fallback as the stored setting says) and answers null
// only when every one is done. It has no error result.
boost::asio::awaitable<Result> run_link_check(std::shared_ptr<db::Database> db, std::string email_id,
                                              checker::Options options = {});
// Whether spamc can be started; runs it, so it takes as long as spamc --version does.
Result check_spam_available();

// Updates and process control.
// The newer release's version text, or null.
boost::asio::awaitable<Result> check_for_update();
// Null once the newer release is verified and installed; `progress` gets whole percentages while
// the download's size is known.
boost::asio::awaitable<Result> download_and_install(std::function<void(int)> progress);
// Replaces this process with the installed program; answers only when that failed.
Result restart_app();

} // namespace quillmere::commands
