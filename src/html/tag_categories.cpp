// The bound on gumbo's tree building: a linear pass that follows what the parser keeps open and
// counts the work it would do, and the flattened markup parsed instead when that is too much.
#include "html/tree.hpp"

#include "html/gumbo_guard.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::html {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// ---- Tokens, as the HTML tokenizer cuts them ----

struct Tag {
    std::string_view name;
    std::string_view attributes; // as written, for telling formatting elements apart
    bool end_tag = false;
    bool self_closing = false;
    std::size_t end = 0; // after the '>'
};

enum class Scan { tag, not_a_tag, unfinished };

// The tag at `s[pos]` == '<'. Quotes count only around an attribute value, as in the tokenizer:
// a stray quote elsewhere must not hide the tags after it from the count.
Scan tag_at(std::string_view s, std::size_t pos, Tag& tag) {
    std::size_t n = s.size();
    std::size_t i = pos + 1;
    tag = Tag{};
    if (i < n && s[i] == '/') {
        tag.end_tag = true;
        ++i;
    }
    if (i >= n || !is_ascii_letter(s[i]))
        return Scan::not_a_tag;
    std::size_t name_start = i;
    while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>')
        ++i;
    tag.name = s.substr(name_start, i - name_start);
    std::size_t attributes_start = i;
    while (i < n) {
        char c = s[i];
        if (is_space(c)) {
            ++i;
        } else if (c == '/') {
            if (i + 1 < n && s[i + 1] == '>') {
                tag.self_closing = true;
                tag.attributes = s.substr(attributes_start, i - attributes_start);
                tag.end = i + 2;
                return Scan::tag;
            }
            ++i;
        } else if (c == '>') {
            tag.attributes = s.substr(attributes_start, i - attributes_start);
            tag.end = i + 1;
            return Scan::tag;
        } else {
            // An attribute name (its first character may be '='), then perhaps a value.
            ++i;
            while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=')
                ++i;
            std::size_t j = i;
            while (j < n && is_space(s[j]))
                ++j;
            if (j < n && s[j] == '=') {
                i = j + 1;
                while (i < n && is_space(s[i]))
                    ++i;
                if (i < n && (s[i] == '"' || s[i] == '\'')) {
                    std::size_t close = s.find(s[i], i + 1);
                    if (close == std::string_view::npos)
                        return Scan::unfinished;
                    i = close + 1;
                } else {
                    while (i < n && !is_space(s[i]) && s[i] != '>')
                        ++i;
                }
            }
        }
    }
    return Scan::unfinished; // the tokenizer drops a tag cut off by the end of the input
}

// Elements whose content is text up to their own end tag.
bool is_raw_text(std::string_view name) {
    for (std::string_view raw : {"script", "style", "title", "textarea", "xmp", "iframe", "noembed",
                                 "noframes"})
        if (equals_ignoring_case(name, raw))
            return true;
    return false;
}

// Where the end tag of raw text element `name` starts, at or after `from`, or the end.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t pos = s.find("</", from); pos != std::string_view::npos;
         pos = s.find("</", pos + 2)) {
        std::size_t after = pos + 2 + name.size();
        if (after <= s.size() && equals_ignoring_case(s.substr(pos + 2, name.size()), name) &&
            (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>'))
            return pos;
    }
    return s.size();
}

// Cuts `s` into text runs and tags, in order; comments, doctypes and processing instructions
// are skipped. `on_text(view)`, `on_tag(tag, raw_content)` (raw_content: the text of a raw text
// element that follows its start tag); either returns false to stop.
template <typename OnText, typename OnTag> void tokenize(std::string_view s, OnText on_text, OnTag on_tag) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t lt = s.find('<', pos);
        if (lt == std::string_view::npos) {
            on_text(s.substr(pos));
            return;
        }
        if (lt > pos && !on_text(s.substr(pos, lt - pos)))
            return;
        std::string_view rest = s.substr(lt);
        if (rest.starts_with("<!--")) {
            std::size_t close = s.find("-->", lt + 4);
            pos = close == std::string_view::npos ? s.size() : close + 3;
            continue;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?") ||
            (rest.starts_with("</") && (rest.size() < 3 || !is_ascii_letter(rest[2])))) {
            std::size_t close = s.find('>', lt + 1);
            pos = close == std::string_view::npos ? s.size() : close + 1;
            continue;
        }
        Tag tag;
        Scan scan = tag_at(s, lt, tag);
        if (scan == Scan::unfinished)
            return;
        if (scan == Scan::not_a_tag) {
            if (!on_text(s.substr(lt, 1)))
                return;
            pos = lt + 1;
            continue;
        }
        pos = tag.end;
        std::string_view raw;
        if (!tag.end_tag && equals_ignoring_case(tag.name, "plaintext")) {
            raw = s.substr(pos);
            pos = s.size();
        } else if (!tag.end_tag && is_raw_text(tag.name)) {
            std::size_t end = raw_text_end(s, pos, tag.name);
            raw = s.substr(pos, end - pos);
            pos = end;
        }
        if (!on_tag(tag, raw))
            return;
    }
}

// ---- What the parser keeps open ----

enum Flag : std::uint8_t {
    void_element = 1,       // never open
    closes_p = 2,           // its start tag closes a p in button scope
    special = 4,            // the parser's "special" category
    scope_boundary = 8,     // bounds "in scope"
    formatting = 16,        // kept in the list of active formatting elements
    marker = 32,            // puts a marker into that list
    breaks_out_foreign = 64 // its start tag ends SVG or MathML content
};

using Flags = std::array<std::uint8_t, GUMBO_TAG_LAST + 1>;

const Flags& flags() {
    static const Flags table = [] {
        Flags t{};
        auto set = [&](std::uint8_t flag, std::initializer_list<GumboTag> tags) {
            for (GumboTag tag : tags)
                t[tag] |= flag;
        };
        set(void_element,
            {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
             GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE,
             GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META,
             GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_MENUITEM});
        set(closes_p,
            {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE,
             GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
             GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,
             GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV,
             GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,
             GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
             GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM, GUMBO_TAG_TABLE, GUMBO_TAG_HR,
             GUMBO_TAG_XMP, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT});
        set(special,
            {GUMBO_TAG_ADDRESS,    GUMBO_TAG_APPLET,   GUMBO_TAG_AREA,     GUMBO_TAG_ARTICLE,
             GUMBO_TAG_ASIDE,      GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
             GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,     GUMBO_TAG_BR,       GUMBO_TAG_BUTTON,
             GUMBO_TAG_CAPTION,    GUMBO_TAG_CENTER,   GUMBO_TAG_COL,      GUMBO_TAG_COLGROUP,
             GUMBO_TAG_DD,         GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,      GUMBO_TAG_DIV,
             GUMBO_TAG_DL,         GUMBO_TAG_DT,       GUMBO_TAG_EMBED,    GUMBO_TAG_FIELDSET,
             GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,   GUMBO_TAG_FOOTER,   GUMBO_TAG_FORM,
             GUMBO_TAG_FRAME,      GUMBO_TAG_FRAMESET, GUMBO_TAG_H1,       GUMBO_TAG_H2,
             GUMBO_TAG_H3,         GUMBO_TAG_H4,       GUMBO_TAG_H5,       GUMBO_TAG_H6,
             GUMBO_TAG_HEAD,       GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,   GUMBO_TAG_HR,
             GUMBO_TAG_HTML,       GUMBO_TAG_IFRAME,   GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,
             GUMBO_TAG_LI,         GUMBO_TAG_LINK,     GUMBO_TAG_LISTING,  GUMBO_TAG_MAIN,
             GUMBO_TAG_MARQUEE,    GUMBO_TAG_MENU,     GUMBO_TAG_META,     GUMBO_TAG_NAV,
             GUMBO_TAG_NOEMBED,    GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT,
             GUMBO_TAG_OL,         GUMBO_TAG_P,        GUMBO_TAG_PARAM,    GUMBO_TAG_PLAINTEXT,
             GUMBO_TAG_PRE,        GUMBO_TAG_SCRIPT,   GUMBO_TAG_SECTION,  GUMBO_TAG_SELECT,
             GUMBO_TAG_SOURCE,     GUMBO_TAG_STYLE,    GUMBO_TAG_SUMMARY,  GUMBO_TAG_TABLE,
             GUMBO_TAG_TBODY,      GUMBO_TAG_TD,       GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA,
             GUMBO_TAG_TFOOT,      GUMBO_TAG_TH,       GUMBO_TAG_THEAD,    GUMBO_TAG_TITLE,
             GUMBO_TAG_TR,         GUMBO_TAG_TRACK,    GUMBO_TAG_UL,       GUMBO_TAG_WBR,
             GUMBO_TAG_XMP});
        set(scope_boundary,
            {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
             GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE,
             GUMBO_TAG_BUTTON});
        set(formatting,
            {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
             GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
             GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
        set(marker, {GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE,
                     GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION});
        set(breaks_out_foreign,
            {GUMBO_TAG_B,    GUMBO_TAG_BIG,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
             GUMBO_TAG_BR,   GUMBO_TAG_CENTER, GUMBO_TAG_CODE,       GUMBO_TAG_DD,
             GUMBO_TAG_DIV,  GUMBO_TAG_DL,     GUMBO_TAG_DT,         GUMBO_TAG_EM,
             GUMBO_TAG_EMBED, GUMBO_TAG_H1,    GUMBO_TAG_H2,         GUMBO_TAG_H3,
             GUMBO_TAG_H4,   GUMBO_TAG_H5,     GUMBO_TAG_H6,         GUMBO_TAG_HEAD,
             GUMBO_TAG_HR,   GUMBO_TAG_I,      GUMBO_TAG_IMG,        GUMBO_TAG_LI,
             GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META,      GUMBO_TAG_NOBR,
             GUMBO_TAG_OL,   GUMBO_TAG_P,      GUMBO_TAG_PRE,        GUMBO_TAG_RUBY,
             GUMBO_TAG_S,    GUMBO_TAG_SMALL,  GUMBO_TAG_SPAN,       GUMBO_TAG_STRONG,
             GUMBO_TAG_STRIKE, GUMBO_TAG_SUB,  GUMBO_TAG_SUP,        GUMBO_TAG_TABLE,
             GUMBO_TAG_TT,   GUMBO_TAG_U,      GUMBO_TAG_UL,         GUMBO_TAG_VAR,
             GUMBO_TAG_FONT});
        return t;
    }();
    return table;
}

// Tags the parser knows by their number; any other name by a hash of its lower-case spelling,
// which is all an end tag needs to find its element.
constexpr std::uint32_t unknown_base = GUMBO_TAG_LAST + 1;

std::uint32_t tag_id(std::string_view name) {
    GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (tag != GUMBO_TAG_UNKNOWN)
        return tag;
    std::uint32_t hash = 2166136261u;
    for (char c : name)
        hash = (hash ^ static_cast<unsigned char>(ascii_lower(c))) * 16777619u;
    return unknown_base + (hash & 0xFFFFFFu);
}

std::uint64_t attributes_key(std::string_view attributes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : attributes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

bool has(std::uint32_t id, std::uint8_t flag) {
    return id < unknown_base && (flags()[id] & flag) != 0;
}

bool is_heading(std::uint32_t id) {
    return id >= GUMBO_TAG_H1 && id <= GUMBO_TAG_H6;
}

bool is_table_section(std::uint32_t id) {
    return id == GUMBO_TAG_TBODY || id == GUMBO_TAG_THEAD || id == GUMBO_TAG_TFOOT;
}

// The tree builder's stack of open elements and list of active formatting elements, kept the way
// gumbo keeps them for the tokens that matter to their size, and the work gumbo spends on them.
// Gumbo spends time proportional to the number of open elements on nearly every token (about
// 40-80 ns each), and the formatting elements it reopens on its own are new elements, nested
// and visited in turn. Each token is therefore charged one unit per open element, and every
// scan here is no longer than what is charged, so the count itself stays within the budget.
class CostModel {
public:
    explicit CostModel(std::size_t budget) : budget_(budget) {}

    bool over() const { return cost_ > budget_; }
    std::size_t cost() const { return cost_; }

    void text(std::string_view run) {
        charge(1 + stack_.size());
        if (run.find_first_not_of(" \t\n\f\r") == std::string_view::npos)
            return;
        if (!in_foreign())
            reconstruct();
    }

    void start_tag(const Tag& tag) {
        charge(1 + stack_.size());
        std::uint32_t id = tag_id(tag.name);
        if (in_foreign()) {
            if (!has(id, breaks_out_foreign)) {
                if (!tag.self_closing)
                    push(id, true);
                return;
            }
            while (!stack_.empty() && stack_.back().foreign)
                pop();
        }
        if (id == GUMBO_TAG_SVG || id == GUMBO_TAG_MATH) {
            reconstruct();
            if (!tag.self_closing)
                push(id, true);
            return;
        }
        switch (id) {
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_FRAMESET:
            return;
        case GUMBO_TAG_LI:
            close_list_item([](std::uint32_t open) { return open == GUMBO_TAG_LI; });
            break;
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT:
            close_list_item([](std::uint32_t open) {
                return open == GUMBO_TAG_DD || open == GUMBO_TAG_DT;
            });
            break;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
            close_in_table([](std::uint32_t open) {
                return open == GUMBO_TAG_TD || open == GUMBO_TAG_TH;
            });
            if (!stack_.empty() && (stack_.back().id == GUMBO_TAG_TABLE ||
                                    is_table_section(stack_.back().id))) {
                if (stack_.back().id == GUMBO_TAG_TABLE)
                    push(GUMBO_TAG_TBODY);
                push(GUMBO_TAG_TR);
            }
            push(id);
            return;
        case GUMBO_TAG_TR:
            close_in_table([](std::uint32_t open) { return open == GUMBO_TAG_TR; });
            if (!stack_.empty() && stack_.back().id == GUMBO_TAG_TABLE)
                push(GUMBO_TAG_TBODY);
            push(id);
            return;
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
            close_in_table([](std::uint32_t open) { return is_table_section(open); });
            push(id);
            return;
        case GUMBO_TAG_CAPTION:
            push(id);
            return;
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
            if (!stack_.empty() && stack_.back().id == GUMBO_TAG_OPTION)
                pop();
            if (id == GUMBO_TAG_OPTGROUP && !stack_.empty() &&
                stack_.back().id == GUMBO_TAG_OPTGROUP)
                pop();
            break;
        case GUMBO_TAG_A:
            if (std::optional<std::size_t> entry = active_entry(GUMBO_TAG_A))
                adopt(*entry);
            break;
        default:
            break;
        }
        if (has(id, closes_p))
            close_p();
        if (is_heading(id) && !stack_.empty() && is_heading(stack_.back().id))
            pop();
        if (has(id, void_element)) {
            if (id != GUMBO_TAG_BASE && id != GUMBO_TAG_LINK && id != GUMBO_TAG_META)
                reconstruct();
            return;
        }
        if (!has(id, closes_p))
            reconstruct();
        push(id);
        if (has(id, formatting))
            add_formatting(id, attributes_key(tag.attributes));
    }

    void end_tag(const Tag& tag) {
        charge(1 + stack_.size());
        std::uint32_t id = tag_id(tag.name);
        if (in_foreign()) {
            for (std::size_t i = stack_.size(); i > 0 && stack_[i - 1].foreign; --i)
                if (stack_[i - 1].id == id) {
                    pop_to(i - 1);
                    return;
                }
        }
        switch (id) {
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_HEAD:
            return;
        case GUMBO_TAG_BR:
            reconstruct();
            return;
        case GUMBO_TAG_P:
            close_p();
            return;
        default:
            break;
        }
        if (has(id, formatting)) {
            if (std::optional<std::size_t> entry = active_entry(id)) {
                adopt(*entry);
                return;
            }
        }
        // Any other end tag: the nearest open element of that name closes, unless a special
        // element stands in the way; with none open, the tag is ignored.
        for (std::size_t i = stack_.size(); i > 0; --i) {
            std::uint32_t open = stack_[i - 1].id;
            if (open == id) {
                pop_to(i - 1);
                return;
            }
            if (has(open, special))
                return;
        }
    }

private:
    struct Open {
        std::uint32_t id;
        std::int32_t entry; // in active_, or -1
        bool foreign;
    };
    struct Entry {
        std::uint32_t id;
        std::uint64_t key;
        bool is_marker;
        bool open;
        bool removed;
    };

    void charge(std::size_t units) { cost_ += units; }

    bool in_foreign() const { return !stack_.empty() && stack_.back().foreign; }

    void push(std::uint32_t id, bool foreign = false) {
        stack_.push_back({id, -1, foreign});
        if (!foreign && has(id, marker))
            active_.push_back({id, 0, true, false, false});
    }

    void pop() {
        Open open = stack_.back();
        stack_.pop_back();
        if (open.entry >= 0)
            active_[static_cast<std::size_t>(open.entry)].open = false;
        if (!open.foreign && has(open.id, marker)) {
            // Leaving a cell, caption or object forgets the formatting begun inside it.
            while (!active_.empty()) {
                charge(1);
                bool was_marker = active_.back().is_marker;
                active_.pop_back();
                if (was_marker)
                    break;
            }
        }
    }

    void pop_to(std::size_t size) {
        while (stack_.size() > size)
            pop();
    }

    void close_p() {
        for (std::size_t i = stack_.size(); i > 0; --i) {
            std::uint32_t open = stack_[i - 1].id;
            if (open == GUMBO_TAG_P) {
                pop_to(i - 1);
                return;
            }
            if (has(open, scope_boundary) || stack_[i - 1].foreign)
                return;
        }
    }

    template <typename Matches> void close_list_item(Matches matches) {
        for (std::size_t i = stack_.size(); i > 0; --i) {
            std::uint32_t open = stack_[i - 1].id;
            if (matches(open)) {
                pop_to(i - 1);
                return;
            }
            if (has(open, special) && open != GUMBO_TAG_ADDRESS && open != GUMBO_TAG_DIV &&
                open != GUMBO_TAG_P)
                return;
        }
    }

    // Closes the nearest matching element inside the current table, if any.
    template <typename Matches> void close_in_table(Matches matches) {
        for (std::size_t i = stack_.size(); i > 0; --i) {
            std::uint32_t open = stack_[i - 1].id;
            if (open == GUMBO_TAG_TABLE || open == GUMBO_TAG_HTML || open == GUMBO_TAG_TEMPLATE)
                return;
            if (matches(open)) {
                pop_to(i - 1);
                return;
            }
        }
    }

    // The entry for a formatting element `id` after the last marker.
    std::optional<std::size_t> active_entry(std::uint32_t id) {
        for (std::size_t i = active_.size(); i > 0; --i) {
            charge(1);
            const Entry& entry = active_[i - 1];
            if (entry.is_marker)
                break;
            if (!entry.removed && entry.id == id)
                return i - 1;
        }
        return std::nullopt;
    }

    // Noah's Ark: of identical formatting elements after the last marker, three at most stay.
    void add_formatting(std::uint32_t id, std::uint64_t key) {
        std::size_t identical = 0;
        std::optional<std::size_t> earliest;
        for (std::size_t i = active_.size(); i > 0; --i) {
            charge(1);
            const Entry& entry = active_[i - 1];
            if (entry.is_marker)
                break;
            if (!entry.removed && entry.id == id && entry.key == key) {
                ++identical;
                earliest = i - 1;
            }
        }
        if (identical >= 3)
            remove_entry(*earliest);
        active_.push_back({id, key, false, true, false});
        stack_.back().entry = static_cast<std::int32_t>(active_.size() - 1);
    }

    // Taken out of the list, as gumbo does, so that no later scan walks over it again.
    void remove_entry(std::size_t index) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
        auto removed = static_cast<std::int32_t>(index);
        for (Open& open : stack_) {
            if (open.entry == removed)
                open.entry = -1;
            else if (open.entry > removed)
                --open.entry;
        }
        charge(stack_.size() + active_.size());
    }

    // The formatting elements that an element closed around them are opened again, as new
    // elements nested in each other, before the next text or element.
    void reconstruct() {
        std::size_t i = active_.size();
        while (i > 0) {
            charge(1);
            const Entry& entry = active_[i - 1];
            if (!entry.removed && (entry.is_marker || entry.open))
                break;
            --i;
        }
        for (; i < active_.size(); ++i) {
            Entry& entry = active_[i];
            if (entry.removed)
                continue;
            charge(1 + stack_.size());
            stack_.push_back({entry.id, static_cast<std::int32_t>(i), false});
            entry.open = true;
        }
    }

    // The adoption agency, for what it does to the sizes: a formatting element closed with no
    // block inside it simply closes; one with a block inside is replaced by a copy that moves
    // into that block, which costs a walk over the elements between and nests one level deeper.
    void adopt(std::size_t index) {
        Entry& entry = active_[index];
        if (!entry.open) {
            remove_entry(index);
            return;
        }
        std::size_t position = stack_.size();
        while (position > 0 && stack_[position - 1].entry != static_cast<std::int32_t>(index))
            --position;
        if (position == 0) {
            remove_entry(index);
            return;
        }
        std::size_t at = position - 1;
        bool block_inside = false;
        for (std::size_t i = at + 1; i < stack_.size() && !block_inside; ++i)
            block_inside = has(stack_[i].id, special);
        if (!block_inside) {
            pop_to(at);
            remove_entry(index);
            return;
        }
        charge(8 * (stack_.size() - at));
        Open moved = stack_[at];
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
        stack_.push_back(moved);
    }

    std::size_t budget_;
    std::size_t cost_ = 0;
    std::vector<Open> stack_;
    std::vector<Entry> active_;
};

} // namespace

std::size_t tree_cost(std::string_view markup, std::size_t budget) {
    CostModel model(budget);
    tokenize(
        markup,
        [&](std::string_view run) {
            model.text(run);
            return !model.over();
        },
        [&](const Tag& tag, std::string_view raw) {
            if (tag.end_tag)
                model.end_tag(tag);
            else
                model.start_tag(tag);
            if (!raw.empty())
                model.text(raw);
            return !model.over();
        });
    return model.cost();
}

std::size_t tree_budget(std::string_view markup) {
    // 32 units a byte is a few microseconds: about ten times what a newsletter costs a byte.
    return 32 * markup.size() + (std::size_t{1} << 19);
}

std::string flatten(std::string_view markup) {
    std::string out;
    out.reserve(markup.size());
    bool in_p = false;
    // Character references must not form across a removed tag ("&am<b>p;" is no "&").
    bool separate = false;
    auto line_break = [&] {
        out += "<br>";
        separate = false;
    };
    tokenize(
        markup,
        [&](std::string_view run) {
            if (separate)
                out += "<!---->";
            out.append(run);
            separate = run.find('&') != std::string_view::npos;
            return true;
        },
        [&](const Tag& tag, std::string_view raw) {
            std::uint32_t id = tag_id(tag.name);
            if (id == GUMBO_TAG_BR) {
                line_break();
            } else if (id == GUMBO_TAG_P && tag.end_tag) {
                if (in_p)
                    line_break();
                in_p = false;
            } else if (!tag.end_tag && has(id, closes_p)) {
                if (in_p)
                    line_break();
                in_p = id == GUMBO_TAG_P;
            }
            // Of raw text, only what a reader sees as text stays, written so it stays text.
            if (!raw.empty() && (id == GUMBO_TAG_TEXTAREA || id == GUMBO_TAG_XMP ||
                                 id == GUMBO_TAG_PLAINTEXT)) {
                if (separate)
                    out += "<!---->";
                for (char c : raw) {
                    if (c == '<')
                        out += "&lt;";
                    else if (c == '&' && id != GUMBO_TAG_TEXTAREA)
                        out += "&amp;";
                    else
                        out += c;
                }
                separate = id == GUMBO_TAG_TEXTAREA && raw.find('&') != std::string_view::npos;
            }
            return true;
        });
    return out;
}

struct Tree::Memory {
    gumbo::ParseMemory parse;
    std::string document;
};

Tree::Tree() : memory_(std::make_unique<Memory>()) {}
Tree::~Tree() = default;

std::unique_ptr<Tree> Tree::parse(std::string_view markup, std::string_view prologue) {
    std::unique_ptr<Tree> tree(new Tree());
    std::size_t budget = tree_budget(markup);
    tree->flattened_ = tree_cost(markup, budget) > budget;
    std::string& document = tree->memory_->document;
    document.reserve(prologue.size() + markup.size());
    document = prologue;
    if (tree->flattened_)
        document += flatten(markup);
    else
        document += markup;
    // Mail is hostile input: gumbo's failed assertions must not end the program.
    gumbo::AbortHandler abort_guard;
    GumboOptions options = tree->memory_->parse.options();
    tree->output_ = gumbo::parse_guarded(options, document);
    if (tree->output_ == nullptr)
        return nullptr;
    return tree;
}

} // namespace quillmere::html
