// The tree builder's categories of tags (void, special, formatting, what closes a p or ends
// foreign content) as one table by gumbo's tag numbers, and the number of any tag name.
#include "html/tag_categories.hpp"

#include "html/tokens.hpp"

#include <array>
#include <initializer_list>

namespace quillmere::html::tags {
namespace {

// The numbers from here on are hashes of names the parser does not know.
constexpr std::uint32_t unknown_base = GUMBO_TAG_LAST + 1;

using Flags = std::array<std::uint8_t, GUMBO_TAG_LAST + 1>;

// Builds the category table once and returns it; each entry ORs together the Flag bits of one
// gumbo tag, so a tag can sit in several categories (HR, for instance, is void, closes a p,
// special and breaks out of foreign content).
const Flags& flags() {
    // A function-local static filled by a lambda that runs immediately, so C++ builds the table
    // exactly once, even if the first calls come from several threads at the same time.
    static const Flags table = [] {
        // Value-initialised to all zeros, so a tag named in none of the lists below has no
        // category.
        Flags t{};
        // ORs the flag into each listed tag rather than assigning it, so the set calls add to one
        // another and their order does not matter.
        auto set = [&](std::uint8_t flag, std::initializer_list<GumboTag> tags) {
            // Indexes the array by the enum value; every listed tag is a gumbo tag below
            // GUMBO_TAG_LAST + 1, the array's size.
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
    // Callers reach this table only through has(), which checks the id's range before indexing.
    return table;
}

} // namespace

// Ids below unknown_base are gumbo's own tag numbers. Any other name maps into the range from
// unknown_base up to unknown_base + 2^24 − 1. Names are told apart there by hash alone, so two
// different unknown names may get the same id.
std::uint32_t tag_id(std::string_view name) {
    // gumbo looks up the name by pointer and length, without needing a terminating NUL, and
    // answers GUMBO_TAG_UNKNOWN for names it does not know.
    GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (tag != GUMBO_TAG_UNKNOWN)
        return tag;
    // A 32-bit FNV-1a hash: this is its offset basis, and 16777619 is its prime.
    std::uint32_t hash = 2166136261u;
    // Each byte is lower-cased before it is mixed in, so "Foo" and "FOO" get the same id. That
    // lets an end tag find its start tag whatever case either is written in.
    for (char c : name)
        hash = (hash ^ static_cast<unsigned char>(tokens::ascii_lower(c))) * 16777619u;
    // Keeps the low 24 bits and adds them to unknown_base, so the result can never equal a gumbo
    // tag number. For example, a hash of 0x12ABCDEF gives unknown_base + 0xABCDEF.
    return unknown_base + (hash & 0xFFFFFFu);
}

bool has(std::uint32_t id, std::uint8_t flag) {
    // The range test runs first and short-circuits, so an id from an unknown name never indexes
    // past the table and always answers false.
    return id < unknown_base && (flags()[id] & flag) != 0;
}

} // namespace quillmere::html::tags
