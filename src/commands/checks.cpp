// The commands that run the message checks on demand.
#include "commands/commands.hpp"

#include "checker/link_checker.hpp"
#include "spam/spam_check.hpp"

namespace quillmere::commands {

boost::asio::awaitable<Result> run_link_check(std::shared_ptr<db::Database> db,
                                              std::string email_id, checker::Options options) {
    auto fallback = db->get_setting("link_check_get_fallback");
    const bool get_fallback = fallback && *fallback && **fallback == "true";
    // A named checker: g++ 12 destroys temporaries inside a co_await expression twice.
    checker::LinkChecker link_checker(std::move(db), std::move(options));
    co_await link_checker.check_email_links(std::move(email_id), get_fallback);
    co_return util::Json(nullptr);
}

Result check_spam_available() { return util::Json(spam::is_available()); }

} // namespace quillmere::commands
