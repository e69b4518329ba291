// Header maps of older stores, made again on read from the message's header section.
#include "commands/header_map.hpp"

#include "email/processor.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <string_view>

namespace quillmere::commands {
namespace {

// The fields an older store wrote blank: any of them with an empty value marks such a map. A
// field that is really empty gives "" again, at the cost of one parse.
constexpr std::string_view formerly_blank[] = {
    "From",          "To",          "Cc",           "Bcc",           "Reply-To",
    "Sender",        "Resent-To",   "Resent-From",  "Resent-Bcc",    "Resent-Cc",
    "Resent-Sender", "List-Archive", "List-Help",   "List-ID",       "List-Owner",
    "List-Post",     "List-Subscribe", "List-Unsubscribe", "Date",   "Resent-Date",
    "Content-Type",  "Content-Disposition", "Received",
};

bool stored_blank(std::string_view headers_json) {
    auto map = util::Json::parse(headers_json, nullptr, false);
    if (map.is_discarded() || !map.is_object())
        return false;
    for (std::string_view name : formerly_blank) {
        auto field = map.find(std::string(name));
        if (field == map.end() || !field->is_array())
            continue;
        for (const auto& value : *field)
            if (value.is_string() && value.get_ref<const std::string&>().empty())
                return true;
    }
    return false;
}

// The header section with the empty line that ends it; the whole text when there is none.
std::string_view header_section(std::string_view raw) {
    std::size_t end = raw.size();
    for (std::string_view blank : {"\r\n\r\n", "\n\n"})
        if (std::size_t at = raw.find(blank); at != std::string_view::npos)
            end = std::min(end, at + blank.size());
    return raw.substr(0, end);
}

} // namespace

std::string current_headers_json(const db::Email& email) {
    if (!stored_blank(email.headers_json))
        return email.headers_json;
    smtp::RawSmtpMessage message;
    message.data = header_section(email.raw_source);
    auto parsed = email::EmailProcessor::parse(message);
    return parsed ? parsed->email.headers_json : email.headers_json;
}

} // namespace quillmere::commands
