// The bounded tree: markup past its budget on tree building is parsed as flatten() writes it, its
// text and line breaks only, and gumbo's parse is kept from recursing or aborting.
#include "html/tree.hpp"

#include "html/gumbo_guard.hpp"
#include "html/tag_categories.hpp"
#include "html/tokens.hpp"

#include <cstdint>

namespace quillmere::html {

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
    tokens::tokenize(
        markup,
        [&](std::string_view run) {
            if (separate)
                out += "<!---->";
            out.append(run);
            separate = run.find('&') != std::string_view::npos;
            return true;
        },
        [&](const tokens::Tag& tag, std::string_view raw) {
            std::uint32_t id = tags::tag_id(tag.name);
            if (id == GUMBO_TAG_BR) {
                line_break();
            } else if (id == GUMBO_TAG_P && tag.end_tag) {
                if (in_p)
                    line_break();
                in_p = false;
            } else if (!tag.end_tag && tags::has(id, tags::closes_p)) {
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
