// The body conversions and link extraction on their own.
#include "email/text.hpp"

#include "html/tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

namespace quillmere::email {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Each pair of input and expected page is checked exactly. Line breaks are written as <br/>
// between lines, and \r\n counts as one break, as does a lone \r. A \r at the very end adds none,
// so "a\r\nb\nc\r" gives two breaks. Only < is escaped: without it no tag can open, so >, &, and
// quotes pass through.
TEST(TextToHtml, WritesLineBreaksAndEscapesOnlyLessThan) {
    struct Case {
        const char* name;
        std::string text;
        std::string html;
    };
    const Case cases[] = {
        {"empty", "", "<html><body></body></html>"},
        {"line feeds and carriage returns", "a\r\nb\nc\r",
         "<html><body>a<br/>b<br/>c</body></html>"},
        {"only < is escaped", "1 < 2 > 0 & \"q\" 'a'",
         "<html><body>1 &lt; 2 > 0 & \"q\" 'a'</body></html>"},
        {"markup stays inert", "<script>x</script>",
         "<html><body>&lt;script>x&lt;/script></body></html>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_to_html(c.text), c.html);
    }
}

// Only a closing or implied </p> and a <br> write a line feed. div, table cells and headings run
// together, so five block elements give "abcde". A &nbsp; survives as its own character while
// ordinary white-space runs shrink to one space.
TEST(HtmlToText, KeepsTheVisibleTextWithItsLineBreaks) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"head and comments dropped",
         "<html><head><title>T</title><meta charset=utf-8></head><body><!-- c -->Hi</body></html>",
         "Hi"},
        {"scripts and styles are not text",
         "<body><style>p{color:red}</style>A<script>var x = 1;</script>B</body>", "AB"},
        {"white space runs become one space", "<p>  a \t\n  b  </p>", "a b\n"},
        {"no space at the start of a line", "a<br>   b<br/>\n c", "a\nb\nc"},
        {"every closing p writes a line feed", "<p>one</p><p>two</p>", "one\ntwo\n"},
        {"implied p ends count too", "<p>one<p>two", "one\ntwo\n"},
        {"other elements do not change layout",
         "<div>a</div><div>b</div><table><tr><td>c</td><td>d</td></tr></table><h1>e</h1>", "abcde"},
        {"space across inline elements", "<b>bold</b> <i>italic</i>", "bold italic"},
        {"entities decoded", "&lt;a&gt; &amp; &quot;q&quot; &eacute;&#233;&#x41;",
         "<a> & \"q\" \xC3\xA9\xC3\xA9"
         "A"},
        {"non-breaking space is not collapsed", "a&nbsp;&nbsp;b",
         "a\xC2\xA0\xC2\xA0"
         "b"},
        {"text outside any element", "plain text", "plain text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
}

// Each input is far deeper than ordinary markup. The expected text matches what a shallow version
// of the same markup gives.
TEST(HtmlToText, DeepNestingKeepsTheText) {
    // Deeply nested wrappers must neither exhaust the stack nor take the parser's quadratic path
    // (the test would run for minutes), and the text must come out as for shallow markup.
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    // In the second case the attribute value holds a > and the comment holds a <p>. Neither is
    // read as a tag: "no" never reaches the text, and the style content is dropped.
    const Case cases[] = {
        {"unclosed spans", repeat("<span>", 100000) + "deep", "deep"},
        {"closed divs around paragraphs",
         repeat("<div class=\"a>b\">", 3000) + "<p>one <b>two</b></p>three<br>four" +
             "<style>p{}</style><!-- <p>no</p> -->" + repeat("</div>", 3000),
         "one two\nthree\nfour"},
        {"formatting elements", repeat("<b>", 5000) + "x <i>y</i>", "x y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
}

// Every case must stay within the budget and keep the tree's layout rules. Paragraph ends still
// write line feeds, and cells and items still join with no separator.
TEST(HtmlToText, OrdinaryStructureIsParsedAsATree) {
    // The bound follows what the parser keeps open: items, cells and paragraphs close each other,
    // a stray end tag closes nothing, and so none of these comes near it, however long.
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {"513 list items", "<ul>" + repeat("<li>i", 513) + "</ul><p>a<div>b</div>",
         repeat("i", 513) + "a\nb"},
        {"a block closes a paragraph", "<p>a<div>b</div>c", "a\nbc"},
        {"a long table", "<table>" + repeat("<tr><td>a<td>b", 5000) + "</table>",
         repeat("ab", 5000)},
        {"paragraphs with unclosed formatting", repeat("<p><font face=x>t", 5000),
         repeat("t\n", 5000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The budget is passed as the cap and also used as the bound, so cost must not exceed the
        // budget these inputs are given.
        EXPECT_LE(html::tree_cost(c.html, html::tree_budget(c.html)), html::tree_budget(c.html));
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
    // Real-world fixtures read from the sanitize fixture folder must also stay on the tree path,
    // not the flattened one.
    for (const char* fixture : {"newsletter.html", "outlook.html", "receipt_font.html"}) {
        SCOPED_TRACE(fixture);
        std::string html =
            testing::read_file(std::filesystem::path(QUILLMERE_FIXTURES_DIR) / "sanitize" / fixture);
        EXPECT_FALSE(html::Tree::parse(html)->flattened());
    }
}

// Every case must be read flattened, checked through Tree::parse, and still give the text and line
// breaks below.
TEST(HtmlToText, ShapesThatWouldStallTheParserKeepTheirTextAndLineBreaks) {
    // Each of these took gumbo seconds to minutes at a megabyte. Past the bound the text is read
    // without the tree; the line breaks of br and of paragraph ends stay.
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {"stray end tags", repeat("<span></x>", 30000) + "a<br>b", "a\nb"},
        {"self-closed non-void elements", repeat("<span/>", 30000) + "<p>a</p>b", "a\nb"},
        {"misnested formatting", repeat("<b><div></b>", 20000) + "x", "x"},
        {"reopened formatting",
         [] {
             std::string html;
             for (int i = 0; i < 3000; ++i)
                 html += "<p><b id=" + std::to_string(i) + ">x";
             return html;
         }(),
         repeat("x\n", 2999) + "x"},
        {"a character reference across a dropped tag", repeat("<span></x>", 30000) + "&am<b>p;",
         "&amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(html::Tree::parse(c.html)->flattened());
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
}

// Both references lie past the Unicode range, one in hex and one in decimal. Each becomes exactly
// one replacement character, and the letters around them are kept.
TEST(HtmlToText, CharacterReferencesBeyondUnicodeBecomeReplacementCharacters) {
    // Gumbo writes the code point past U+10FFFF as bytes that are not UTF-8.
    std::string text = html_to_text("<p>a&#xEEEEEEEE;b &#1114112;c</p>");
    EXPECT_EQ(text, "a\xEF\xBF\xBD" "b \xEF\xBF\xBD" "c\n");
}

TEST(HtmlToText, MarkupThatTripsTheParserLeavesTheProgramRunning) {
    // Gumbo's own assertion fails on this nesting; the body then has no text, and nothing else
    // happens to the process.
    EXPECT_EQ(html_to_text("a<table><math><td><mi><select></table>b"), "");
    // A second conversion right after the failure must work normally. This shows the failed parse
    // left nothing behind that breaks later calls.
    EXPECT_EQ(html_to_text("<p>after</p>"), "after\n");
}

// Links from href attributes come first in document order, then URLs found in the text. A URL seen
// earlier is dropped wherever it repeats.
TEST(ExtractLinks, HrefsFirstThenTextUrlsEachOnce) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
        std::vector<std::string> links;
    };
    // In the duplicate case, b comes from the href and so leads. In the text, the first a is
    // added, b is already present, and the second a is dropped, giving b then a. Comparison is
    // byte for byte, so a change of case or a trailing slash gives a distinct link.
    const Case cases[] = {
        {"nothing", "", "", {}},
        {"href quoting and spacing",
         R"(<a href="http://a.test/1"> <a href='https://a.test/2'> <a href =	"http://a.test/3">)",
         "",
         {"http://a.test/1", "https://a.test/2", "http://a.test/3"}},
        {"vertical tab counts as white space",
         "<a href\v=\v\"http://a.test/vt\">",
         "",
         {"http://a.test/vt"}},
        {"href must begin with http in lower case",
         R"(<a href="mailto:x@a.test"> <a href="/rel"> <a href="HTTP://a.test/up"> <a href="ftp://a.test">)",
         "",
         {}},
        {"upper-case attribute is not found", R"(<a HREF="http://a.test/x">)", "", {}},
        {"href shorter than four characters is skipped", R"(<a href="htt">)", "", {}},
        {"text URL keeps trailing punctuation",
         "",
         "see https://a.test/x. and http://a.test/y, ok",
         {"https://a.test/x.", "http://a.test/y,"}},
        {"text URL stops at brackets, quotes and white space",
         "",
         "(https://a.test/p) <https://a.test/q> \"https://a.test/r\" "
         "[https://a.test/s]\thttps://a.test/t",
         {"https://a.test/p", "https://a.test/q", "https://a.test/r", "https://a.test/s",
          "https://a.test/t"}},
        {"text scheme is case-sensitive", "", "HTTPS://a.test/x Http://a.test/y", {}},
        {"duplicate across bodies keeps the href position",
         R"(<a href="https://a.test/b">)",
         "https://a.test/a https://a.test/b https://a.test/a",
         {"https://a.test/b", "https://a.test/a"}},
        {"no normalisation when de-duplicating",
         "",
         "https://a.test/x https://A.test/x https://a.test/x/",
         {"https://a.test/x", "https://A.test/x", "https://a.test/x/"}},
        {"non-ASCII stays part of the URL",
         "",
         "https://a.test/caf\xC3\xA9 end",
         {"https://a.test/caf\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_links(c.html, c.text), c.links);
    }
}

} // namespace
} // namespace quillmere::email
