// HTML-to-text and text-to-HTML conversion for single-format messages, and link extraction.
#include "email/text.hpp"

#include "html/text.hpp"

#include <re2/re2.h>

#include <unordered_set>

namespace quillmere::email {

std::string text_to_html(std::string_view text) {
    std::string out;
    // Room for the 26 bytes of wrapper plus some growth from breaks and escapes: a 160-byte text
    // reserves 160 + 10 + 32 = 202 bytes.
    out.reserve(text.size() + text.size() / 16 + 32);
    out += "<html><body>";
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "<br/>";
            break;
        // Dropping carriage returns makes "a\r\nb" one break, "a<br/>b", not two.
        case '\r':
            break;
        case '<':
            out += "&lt;";
            break;
        default:
            out += c;
        }
    }
    out += "</body></html>";
    return out;
}

std::string html_to_text(std::string_view html) {
    return html::to_text(html);
}

std::vector<std::string> extract_links(std::string_view html_body, std::string_view text_body) {
    // Compiled once for the process; RE2 objects may be used from several threads at once.
    static const RE2 href_pattern(R"re(href[\t\n\v\f\r ]*=[\t\n\v\f\r ]*["']([^"']+)["'])re");
    static const RE2 url_pattern(R"re(https?://[^\t\n\v\f\r <>"'\])]+)re");

    std::vector<std::string> links;
    // The set holds views into both inputs, which outlive this call's use of them; duplicates are
    // judged by exact text, case included.
    std::unordered_set<std::string_view> seen;
    auto add = [&](std::string_view url) {
        if (seen.insert(url).second)
            links.emplace_back(url);
    };

    // A pattern that failed to compile skips its half and adds no links.
    if (href_pattern.ok()) {
        re2::StringPiece input(html_body.data(), html_body.size());
        re2::StringPiece groups[2];
        std::size_t pos = 0;
        while (pos < input.size() &&
               href_pattern.Match(input, pos, input.size(), RE2::UNANCHORED, groups, 2)) {
            std::string_view value(groups[1].data(), groups[1].size());
            if (value.size() >= 4 && value.starts_with("http"))
                add(value);
            // The next search starts after the whole match, so each match moves forward.
            pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - input.data());
        }
    }

    if (url_pattern.ok()) {
        re2::StringPiece input(text_body.data(), text_body.size());
        re2::StringPiece match;
        std::size_t pos = 0;
        while (pos < input.size() &&
               url_pattern.Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1)) {
            add(std::string_view(match.data(), match.size()));
            pos = static_cast<std::size_t>(match.data() + match.size() - input.data());
        }
    }
    return links;
}

} // namespace quillmere::email
