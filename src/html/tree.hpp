// Parsing untrusted HTML into gumbo's tree with work that grows linearly with the markup: the
// module's door for HTML-to-text and the sanitiser.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::html {

// What building the tree of `markup` would cost gumbo, in units of one open element visited
// (about 40 ns on a current machine), following the elements the parser really keeps open. The
// count stops once it passes `budget`, so finding out costs at most that much.
std::size_t tree_cost(std::string_view markup, std::size_t budget);

// The most tree building that `markup` may cost: a multiple of its length, with a floor for
// short documents. An ordinary newsletter costs a few units a byte.
std::size_t tree_budget(std::string_view markup);

// The readable skeleton of `markup` as markup whose tree costs linear work: its text as written
// (character references intact), a <br> for every br element and every end of a paragraph, and
// nothing of the head, scripts and style sheets.
std::string flatten(std::string_view markup);

// A parsed document. Its memory is freed in one loop, whatever the nesting.
class Tree {
public:
    // `prologue` is put in front of the markup unchecked (a doctype and a <body>, say). Markup
    // past its budget is parsed flattened. Null when gumbo gave up.
    static std::unique_ptr<Tree> parse(std::string_view markup, std::string_view prologue = {});

    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const GumboNode* document() const { return output_->document; }
    const GumboNode* root() const { return output_->root; }
    // Whether the tree was built from flatten(markup) rather than the markup itself.
    bool flattened() const { return flattened_; }

private:
    struct Memory;
    Tree();

    std::unique_ptr<Memory> memory_;
    GumboOutput* output_ = nullptr;
    bool flattened_ = false;
};

} // namespace quillmere::html
