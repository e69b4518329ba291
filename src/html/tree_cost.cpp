// The bound on gumbo's tree building: a linear pass over the tokens that follows what the parser
// keeps open and reopens, and counts the work it would do.
#include "html/tree.hpp"

#include "html/tag_categories.hpp"
#include "html/tokens.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::html {
namespace {

using enum tags::Flag;
using tags::has;
using tags::tag_id;
using tokens::Tag;

std::uint64_t attributes_key(std::string_view attributes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : attributes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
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
        if (in_foreign() && stays_foreign(id, tag.self_closing))
            return;
        if (id == GUMBO_TAG_SVG || id == GUMBO_TAG_MATH) {
            reconstruct();
            if (!tag.self_closing)
                push(id, true);
            return;
        }
        // Nothing these open adds to the nesting: the document's own html, head and body, or a
        // frameset.
        if (id == GUMBO_TAG_HTML || id == GUMBO_TAG_HEAD || id == GUMBO_TAG_BODY ||
            id == GUMBO_TAG_FRAMESET)
            return;
        if (start_table_part(id))
            return;
        close_before(id);
        open_element(id, tag.attributes);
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

    // A start tag inside SVG or MathML: most open a foreign element (true); one that breaks out
    // closes the foreign elements and goes on as an HTML tag (false).
    bool stays_foreign(std::uint32_t id, bool self_closing) {
        if (!has(id, breaks_out_foreign)) {
            if (!self_closing)
                push(id, true);
            return true;
        }
        while (!stack_.empty() && stack_.back().foreign)
            pop();
        return false;
    }

    // Cells, rows, sections and captions close their open siblings and open with the row and
    // section the table implies; false for any other tag.
    bool start_table_part(std::uint32_t id) {
        switch (id) {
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
            return true;
        case GUMBO_TAG_TR:
            close_in_table([](std::uint32_t open) { return open == GUMBO_TAG_TR; });
            if (!stack_.empty() && stack_.back().id == GUMBO_TAG_TABLE)
                push(GUMBO_TAG_TBODY);
            push(id);
            return true;
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
            close_in_table([](std::uint32_t open) { return is_table_section(open); });
            push(id);
            return true;
        case GUMBO_TAG_CAPTION:
            push(id);
            return true;
        default:
            return false;
        }
    }

    // What a start tag closes of its own kind: a list item the open one, an option the open
    // option, a link the link still active.
    void close_before(std::uint32_t id) {
        switch (id) {
        case GUMBO_TAG_LI:
            close_list_item([](std::uint32_t open) { return open == GUMBO_TAG_LI; });
            break;
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT:
            close_list_item([](std::uint32_t open) {
                return open == GUMBO_TAG_DD || open == GUMBO_TAG_DT;
            });
            break;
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
    }

    // Any other start tag: it closes a p or a heading as blocks do, and opens its element after
    // the formatting reopened before it.
    void open_element(std::uint32_t id, std::string_view attributes) {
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
            add_formatting(id, attributes_key(attributes));
    }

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
    tokens::tokenize(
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

} // namespace quillmere::html
