// Time to clean a newsletter of about 100 KB, and a hostile message of the same size that keeps
// the parser restructuring until the cleaner falls back to text: as a fragment for a caller's page
// (sanitize_html) and as the whole document for the viewer's frame (preview_document).
#include "commands/sanitize_html.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A fixed head with a commented style block and a centred table, then one numbered two-cell row
// per item until `size` is reached, then the closing tags. The output passes `size` by up to one
// row and that closing line. Rows carry inline styles, entities, a comment and an onclick handler.
std::string newsletter(std::size_t size) {
    std::string html = R"x(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Weekly</title>
<style><!--
body { margin: 0; } .card { border: 1px solid #ddd; } a.button { color: #fff; background: #07f; }
@media only screen and (max-width: 600px) { .container { width: 100% !important; } }
--></style></head><body bgcolor="#f4f4f4">
<table class="container" width="600" cellpadding="0" cellspacing="0" border="0" align="center">
)x";
    for (int item = 0; html.size() < size; ++item) {
        std::string n = std::to_string(item);
        html += R"x(<tr><td class="card" width="200" valign="top" style="padding:12px;">
<a href="https://shop.example/item/)x" +
                n + R"x(?utm_source=mail&amp;utm_medium=email" target="_blank">
<img src="https://cdn.shop.example/img/)x" +
                n + R"x(.jpg" width="180" height="120" alt="Item )x" + n +
                R"x(" style="display:block;border:0;"></a></td>
<td valign="top" style="font-family:Arial,sans-serif;font-size:14px;color:#333;padding:12px;">
<h2 style="margin:0 0 6px;">Garden tool no. )x" +
                n + R"x(</h2><p style="margin:0;">Sturdy, light &amp; made to last &mdash; now
<font color="#c00"><b>20% off</b></font>.<!-- price --></p>
<p><a class="button" href="https://shop.example/cart?add=)x" +
                n + R"x(" style="padding:8px 12px;" onclick="track()">Add to cart</a></p>
</td></tr>
)x";
    }
    html += "</table></body></html>\n";
    return html;
}

// Opens an anchor, a table and a template, repeats "<div>" until `size` bytes, and ends with a
// second anchor holding text.
std::string hostile(std::size_t size) {
    std::string html = "<a href=x><table><template>";
    while (html.size() < size)
        html += "<div>";
    return html + "<a href=y>text";
}

// Counts only the calling thread's CPU time, in milliseconds. Work the cleaner handed to other
// threads would not show here.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Wall-clock time per call, and CPU time per call, which other load on the machine does not
// inflate.
using Cleaner = std::string (*)(std::string_view);

// Times each call on its own, sorts the times and prints the median (index `size / 2`, so 100 of
// 200 runs), the minimum and the maximum. CPU time is taken over the whole loop and divided by
// `runs`. `runs` must be at least one, since `times` is indexed. The output size reported is the
// last call's.
void measure(const char* name, Cleaner clean, const std::string& html, int runs) {
    std::vector<double> times;
    std::size_t out_size = 0;
    double cpu_start = thread_cpu_ms();
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string out = clean(html);
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        out_size = out.size();
    }
    double cpu = (thread_cpu_ms() - cpu_start) / runs;
    std::sort(times.begin(), times.end());
    std::printf("%-20s %6zu bytes in, %6zu out: median %.2f ms, min %.2f ms, max %.2f ms, "
                "cpu %.2f ms per call (%d runs)\n",
                name, html.size(), out_size, times[times.size() / 2], times.front(), times.back(),
                cpu, runs);
}

} // namespace

int main() {
    // Captureless lambdas convert to the plain function pointer Cleaner, so both cleaners pass
    // through the same signature.
    const Cleaner fragment = [](std::string_view html) {
        return quillmere::commands::sanitize_html(html);
    };
    const Cleaner document = [](std::string_view html) {
        return quillmere::commands::preview_document(html);
    };
    // Each input is built before measure starts, outside the timed loop. The hostile input gets 20
    // runs instead of 200.
    measure("newsletter", fragment, newsletter(100 * 1024), 200);
    measure("newsletter document", document, newsletter(100 * 1024), 200);
    measure("hostile", fragment, hostile(100 * 1024), 20);
    measure("hostile document", document, hostile(100 * 1024), 20);
}
