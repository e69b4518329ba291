// HTML-to-text and the sanitiser on 1 MiB of each adversarial shape known, next to 1 MiB of an
// ordinary newsletter: CPU time per byte, and each shape's ratio to the newsletter. The bound on
// tree building aims at no shape above 20 times the newsletter.
#include "html/sanitize.hpp"
#include "html/text.hpp"
#include "html/tree.hpp"

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each shape grows until it reaches this size. Only then is its tail appended.
constexpr std::size_t mib = 1024 * 1024;

// Appends `piece(i)` with `i` counting up from 0 while the text, head included, is under 1 MiB.
// The result passes 1 MiB by at most one piece plus the tail.
std::string repeated(const std::function<std::string(std::size_t)>& piece, std::string head = {},
                     std::string tail = {}) {
    std::string html = std::move(head);
    for (std::size_t i = 0; html.size() < mib; ++i)
        html += piece(i);
    return html + tail;
}

// Each row is numbered by `i`, so its links, image names and headings differ. This is the ordinary
// mail that every ratio is measured against.
std::string newsletter() {
    return repeated(
        [](std::size_t i) {
            std::string n = std::to_string(i);
            return R"(<tr><td class="card" width="200" valign="top" style="padding:12px;">
<a href="https://shop.example/item/)" +
                   n + R"(?utm_source=mail&amp;utm_medium=email" target="_blank"><img src="https://cdn.shop.example/img/)" +
                   n + R"(.jpg" width="180" alt="Item"></a></td>
<td valign="top" style="font-family:Arial;font-size:14px;"><h2>Garden tool no. )" +
                   n + R"(</h2><p style="margin:0;">Sturdy, light &amp; made to last &mdash; now
<font color="#c00"><b>20% off</b></font>.<!-- price --></p>
<p><a class="button" href="https://shop.example/cart?add=)" +
                   n + R"(">Add to cart</a></p></td></tr>
)";
        },
        R"(<!DOCTYPE html><html><head><style>body{margin:0}</style></head><body><table width="600">)",
        "</table></body></html>");
}

struct Shape {
    const char* name;
    std::string html;
};

std::vector<Shape> shapes() {
    // Wraps a fixed string in the index-taking form that `repeated` expects. The index is ignored.
    auto same = [](std::string piece) {
        return [piece](std::size_t) { return piece; };
    };
    // The newsletter must stay first: main takes the first shape's timings as the baseline for
    // every ratio.
    return {
        {"newsletter", newsletter()},
        {"deep nesting", repeated(same("<span>"), {}, "x")},
        {"deep divs", repeated(same("<div>x"))},
        {"stray end tags", repeated(same("<span></x>"))},
        {"self-closed", repeated(same("<span/>"))},
        {"misnested", repeated(same("<b><div></b>x"))},
        {"misnested a", repeated(same("<a><div><a>x"))},
        {"reopened", repeated([](std::size_t i) { return "<p><b id=" + std::to_string(i) + ">x"; })},
        {"long list", repeated(same("<li>item "), "<ul>")},
        {"long table", repeated(same("<tr><td>a<td>b"), "<table>")},
        {"table text", repeated(same("x<b>"), "<table>")},
        {"nested tables", repeated(same("<table><tr><td>"))},
    };
}

// CPU time of the whole process across all threads, so waiting for the processor is not counted.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Repeats the conversion until at least 0.5 s of CPU time has passed, so it always runs at least
// once, then averages. For example, 10 runs in 0.6 s over 1,048,576 bytes gives about 57 ns per
// byte.
template <typename F> double ns_per_byte(const std::string& html, F convert) {
    double start = cpu_seconds();
    int runs = 0;
    do {
        convert(html);
        ++runs;
    } while (cpu_seconds() - start < 0.5);
    return (cpu_seconds() - start) / runs * 1e9 / static_cast<double>(html.size());
}

} // namespace

int main() {
    using namespace quillmere;
    double text_base = 0, clean_base = 0;
    std::printf("%-15s %10s %8s %14s %8s %14s %7s\n", "shape", "bytes", "bounded", "to_text ns/B",
                "ratio", "sanitize ns/B", "ratio");
    for (const Shape& shape : shapes()) {
        // Gets the shape's budget, passes it to tree_cost, and compares the cost with that same
        // budget. A cost above the budget prints "flat"; any other cost prints "tree".
        bool bounded = html::tree_cost(shape.html, html::tree_budget(shape.html)) >
                       html::tree_budget(shape.html);
        double text = ns_per_byte(shape.html, [](const std::string& h) { return html::to_text(h); });
        double clean =
            ns_per_byte(shape.html, [](const std::string& h) { return html::sanitize(h); });
        // The first shape sets both baselines, so the newsletter's own row always shows 1.0x.
        if (text_base == 0) {
            text_base = text;
            clean_base = clean;
        }
        std::printf("%-15s %10zu %8s %14.1f %7.1fx %14.1f %6.1fx\n", shape.name, shape.html.size(),
                    bounded ? "flat" : "tree", text, text / text_base, clean, clean / clean_base);
    }
}
