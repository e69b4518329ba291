// sanitize_html against script-injection and mutation vectors and against small real mails: the
// exact markup it writes, and what a browser would build from that markup.
#include "commands/sanitize_html.hpp"

#include "support/temp_dir.hpp"
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::commands {
namespace {

using namespace std::string_view_literals;

// One row of a test table: a label shown in failure traces, the markup to clean, and the exact
// bytes the cleaner must write. Both texts are string_views, so a row can hold embedded NUL bytes
// when it is built from an sv literal. In HarmCheckNamesWhatRuns the third field holds a danger
// label rather than markup.
struct Case {
    const char* what;
    std::string_view html;
    std::string_view expected;
};

// ---- What mail needs ----

const Case kept_cases[] = {
    {"empty input", "", ""},
    {"text without markup", "just text, no markup", "just text, no markup"},
    {"style element with its sheet", "<style>p { color: red; }</style><p>x</p>",
     "<style>p { color: red; }</style><p>x</p>"},
    {"style sheet wrapped in <!-- -->", "<style><!-- p { color: red } --></style>",
     "<style><!-- p { color: red } --></style>"},
    {"font with colour, size and face", "<font color=\"red\" size=\"3\" face=\"Arial\">f</font>",
     "<font color=\"red\" size=\"3\" face=\"Arial\">f</font>"},
    {"class and style on div and span",
     "<div class=\"a\" style=\"color:red\">d</div><span class=\"b\" style=\"x\">s</span>",
     "<div class=\"a\" style=\"color:red\">d</div><span class=\"b\" style=\"x\">s</span>"},
    {"class where it is not allowed", "<p class=\"c\" style=\"s\">p</p>", "<p style=\"s\">p</p>"},
    {"script dropped, its text kept", "<script>var a = 1 < 2;</script>", "var a = 1 &lt; 2;"},
    {"event handler on a div", "<div onclick=\"alert(1)\">d</div>", "<div>d</div>"},
    {"link keeps href and target and gets its rel",
     "<a href=\"https://example.com/\" target=\"_blank\">l</a>",
     "<a href=\"https://example.com/\" target=\"_blank\" rel=\"noopener noreferrer\">l</a>"},
    {"link's own rel replaced", "<a href=\"x\" rel=\"opener\">l</a>",
     "<a href=\"x\" rel=\"noopener noreferrer\">l</a>"},
    {"anchor without href still gets rel", "<a name=\"top\">t</a>",
     "<a rel=\"noopener noreferrer\">t</a>"},
    {"layout table attributes",
     "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"s\" "
     "bgcolor=\"#fff\"><tr><td width=\"300\" valign=\"top\" align=\"center\" colspan=\"2\" "
     "style=\"p\" nowrap>c</td><th scope=\"col\" abbr=\"x\">h</th></tr></table>",
     "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"s\"><tbody>"
     "<tr><td width=\"300\" valign=\"top\" align=\"center\" colspan=\"2\" style=\"p\">c</td>"
     "<th scope=\"col\">h</th></tr></tbody></table>"},
    {"image attributes",
     "<img src=\"https://x.example/a.png\" alt=\"A\" width=\"10\" height=\"5\" "
     "style=\"display:block\" border=\"0\" class=\"c\">",
     "<img src=\"https://x.example/a.png\" alt=\"A\" width=\"10\" height=\"5\" "
     "style=\"display:block\">"},
    {"image from a message part loses its source", "<img src=\"cid:logo@x\" alt=\"L\">",
     "<img alt=\"L\">"},
    {"inline raster images keep their data", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"
     "<img src=\" DATA:Image/GIF,GIF89a\"><img src=\"data:image/jpeg;base64,/9j/\">",
     "<img src=\"data:image/png;base64,iVBORw0KGgo&#61;\"><img src=\" DATA:Image/GIF,GIF89a\">"
     "<img src=\"data:image/jpeg;base64,/9j/\">"},
    {"lang and title everywhere, id nowhere", "<h1 lang=\"en\" title=\"t\" id=\"i\">h</h1>",
     "<h1 lang=\"en\" title=\"t\">h</h1>"},
    {"list start kept, type dropped", "<ol start=\"3\" type=\"a\"><li>x<li>y</ol>",
     "<ol start=\"3\"><li>x</li><li>y</li></ol>"},
    {"legacy presentational elements", "<center><big>b</big><small>s</small><tt>t</tt></center>",
     "<center><big>b</big><small>s</small><tt>t</tt></center>"},
    {"void elements written without end tags", "<br/><hr noshade size=\"1\"><wbr></br>",
     "<br><hr size=\"1\"><wbr><br>"},
    {"comments dropped", "a<!-- c -->b<!---->c", "abc"},
    {"whole document: wrappers dropped, title text kept",
     "<!DOCTYPE html><html><head><title>T</title><meta charset=\"utf-8\"></head>"
     "<body bgcolor=\"red\"><p>b</p></body></html>",
     "T<p>b</p>"},
    {"unknown and form elements dropped, content kept",
     "<custom-tag>c</custom-tag><form><label>l</label><select><option>o</option></select></form>",
     "clo"},
    {"entities written back as needed", "&amp; &lt; &gt; &nbsp; &copy; \"q\" 'q' &#x1F600;",
     "&amp; &lt; &gt; &nbsp; \xC2\xA9 \"q\" 'q' \xF0\x9F\x98\x80"},
    {"quotes, angle brackets and = escaped in values",
     "<a href=\"/q?a=1&amp;b='2'\" title=\"&quot;<b>&quot;\">l</a>",
     "<a href=\"/q?a&#61;1&amp;b&#61;&#39;2&#39;\" title=\"&quot;&lt;b&gt;&quot;\" "
     "rel=\"noopener noreferrer\">l</a>"},
    {"carriage return from a reference", "<p title=\"a&#13;b\">a&#13;b</p>",
     "<p title=\"a&#13;b\">a&#13;b</p>"},
    {"leading line feed of pre content", "<pre>\n\ncode</pre>", "<pre>\n\ncode</pre>"},
};

// Each row must come back byte for byte as its expected text. Attribute order, quoting, references
// and void tags are all part of the comparison.
TEST(SanitizeHtml, KeepsWhatMailNeeds) {
    for (const Case& c : kept_cases) {
        // SCOPED_TRACE adds the row's label to any failure inside this iteration, because every
        // row shares the one EXPECT_EQ below.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_html(c.html), c.expected);
    }
}

// ---- Script injection ----

const Case script_cases[] = {
    {"error handler on an image", "<img src=x onerror=alert(1)>", "<img src=\"x\">"},
    {"javascript: link", "<a href=\"javascript:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"javascript: in odd case", "<IMG SRC=JaVaScRiPt:alert('XSS')>", "<img>"},
    {"javascript: after spaces and a line feed reference",
     "<a href=\" &#x0A;javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"javascript: after a control character", "<a href=\"&#x0E;javascript:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"tab reference inside the scheme", "<a href=\"java&#x09;script:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"literal tab inside the scheme", "<a href=\"java\tscript:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"carriage return inside the scheme", "<img src=\"jav&#x0D;ascript:alert(1)\">", "<img>"},
    {"scheme written with references", "<a href=\"&#106;&#97;vascript&#58;alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"colon as a named reference", "<a href=\"javascript&colon;alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"vbscript:", "<a href=\"vbscript:msgbox(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"data: image", "<img src=\"data:image/svg+xml,&lt;svg onload=alert(1)&gt;\">", "<img>"},
    {"data: in capitals", "<img src=\"DATA:text/html;base64,PHNjcmlwdD4=\" alt=\"d\">",
     "<img alt=\"d\">"},
    {"data: image as a link", "<a href=\"data:image/png;base64,AAAA\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"data: image in cite", "<q cite=\"data:image/png,x\">q</q>", "<q>q</q>"},
    {"svg as an inline image", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img>"},
    {"type that only starts like a raster one", "<img src=\"data:image/pngx,AAAA\">"
     "<img src=\"data:image/png\"><img src=\"data:image/png+xml;x,y\">",
     "<img><img><img>"},
    {"inline image type split by a tab", "<img src=\"data:image/sv&#9;g+xml,x\">", "<img>"},
    {"javascript: in cite", "<blockquote cite=\"javascript:alert(1)\">q</blockquote>",
     "<blockquote>q</blockquote>"},
    {"javascript: on an area", "<map><area href=\"javascript:alert(1)\"></map>",
     "<map><area></map>"},
    {"first of two hrefs counts", "<a href=\"javascript:alert(1)\" href=\"https://ok\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"allowed scheme in capitals", "<a href=\"HTTPS://EXAMPLE.COM/\">x</a>",
     "<a href=\"HTTPS://EXAMPLE.COM/\" rel=\"noopener noreferrer\">x</a>"},
    {"colon after the path starts", "<a href=\"./javascript:alert(1)\">x</a>",
     "<a href=\"./javascript:alert(1)\" rel=\"noopener noreferrer\">x</a>"},
    {"colon in a fragment", "<a href=\"#top:x\">x</a>",
     "<a href=\"#top:x\" rel=\"noopener noreferrer\">x</a>"},
    {"mailto with a query", "<a href=\"mailto:a@b.example?subject=Hi\">m</a>",
     "<a href=\"mailto:a@b.example?subject&#61;Hi\" rel=\"noopener noreferrer\">m</a>"},
    {"every handler goes", "<div onclick=\"alert(1)\" onmouseover=alert(1) class=\"c\">d</div>",
     "<div class=\"c\">d</div>"},
    {"handler on body", "<body onload=\"alert(1)\">b</body>", "b"},
    {"toggle handler on details", "<details open ontoggle=\"alert(1)\"><summary>s</summary>d",
     "<details><summary>s</summary>d</details>"},
    {"script in svg", "<svg><script>alert(1)</script></svg>", "alert(1)"},
    {"svg style holding an image", "<svg onload=alert(1)><style><img src=x onerror=alert(1)>",
     "<img src=\"x\">"},
    {"svg style text is not a style sheet",
     "<svg><style>&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;</style></svg>",
     "&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;"},
    {"svg link", "<svg><a href=\"javascript:alert(1)\"><text>x</text></a></svg>", "x"},
    {"mathml link", "<math><a href=\"javascript:alert(1)\">x</a></math>", "x"},
    {"html inside foreignObject", "<svg><foreignObject><div onclick=alert(1)>f</div>",
     "<div>f</div>"},
    {"html inside annotation-xml",
     "<math><annotation-xml encoding=\"text/html\"><img src=x onerror=alert(1)>",
     "<img src=\"x\">"},
    {"style inside mglyph inside a table in mtext",
     "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
     "<style>\\3c img src=x onerror=alert(1)></style><table></table>"},
    {"form and mglyph confusion",
     "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
     "<style>\\3c /math>\\3c img src onerror=alert(1)></style>"},
    {"svg then </p> then style", "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
     "<p></p>"},
    {"noscript closing inside an attribute",
     "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
     "<p title=\"&lt;/noscript&gt;&lt;img src&#61;x onerror&#61;alert(1)&gt;\"></p>"},
    {"noscript closing inside a style sheet",
     "<noscript><style></noscript><img src=x onerror=alert(1)></style></noscript>",
     "<style>\\3c /noscript>\\3c img src=x onerror=alert(1)></style>"},
    {"template closing inside a style sheet",
     "<template><style></template><img src=x onerror=alert(1)></style></template>",
     "<style>\\3c /template>\\3c img src=x onerror=alert(1)></style>"},
    {"style inside style", "<style><style/><img src=x onerror=alert(1)></style>",
     "<style>\\3c style/>\\3c img src=x onerror=alert(1)></style>"},
    {"end tag lookalike inside a style sheet",
     "<style>a{}</stylesheet><img src=x onerror=alert(1)></style>",
     "<style>a{}\\3c /stylesheet>\\3c img src=x onerror=alert(1)></style>"},
    {"unfinished end tag at the end of a style sheet", "<style>p{}</style",
     "<style>p{}\\3c /style</style>"},
    {"escaped angle bracket in a css string", "<style>a::after{content:\"\\<\"}</style>",
     "<style>a::after{content:\"\\3c \"}</style>"},
    {"title", "<title><img src=x onerror=alert(1)></title>", "&lt;img src=x onerror=alert(1)&gt;"},
    {"textarea", "<textarea></textarea><img src=x onerror=alert(1)>", "<img src=\"x\">"},
    {"textarea content", "<textarea><img src=x onerror=alert(1)></textarea>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"xmp", "<xmp><img src=x onerror=alert(1)></xmp>", "&lt;img src=x onerror=alert(1)&gt;"},
    {"iframe content", "<iframe><img src=x onerror=alert(1)></iframe>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"noembed", "<noembed><img src=x onerror=alert(1)></noembed>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"noframes", "<noframes><img src=x onerror=alert(1)></noframes>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"plaintext", "<plaintext><img src=x onerror=alert(1)></plaintext>",
     "&lt;img src=x onerror=alert(1)&gt;&lt;/plaintext&gt;"},
    {"comment closed by <!-->", "<!--><img src=x onerror=alert(1)>-->", "<img src=\"x\">--&gt;"},
    {"comment closed by --!>", "<!-- --!><img src=x onerror=alert(1)> -->",
     "<img src=\"x\"> --&gt;"},
    {"cdata outside foreign content", "<![CDATA[><img src=x onerror=alert(1)>]]>",
     "<img src=\"x\">]]&gt;"},
    {"processing instruction", "<?xml-stylesheet href=\"x\"?><b>x</b>", "<b>x</b>"},
    {"quote breaking out of an attribute", "<img alt=\"&quot;><img src=x onerror=alert(1)>\">",
     "<img alt=\"&quot;&gt;&lt;img src&#61;x onerror&#61;alert(1)&gt;\">"},
    {"embedding elements",
     "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe><object data=\"x.swf\"></object>"
     "<embed src=\"x.swf\">",
     ""},
    {"document-level elements",
     "<base href=\"javascript:/\"><meta http-equiv=\"refresh\" "
     "content=\"0;url=javascript:alert(1)\"><link rel=\"stylesheet\" href=\"https://x/\">",
     ""},
    {"form controls",
     "<form action=\"javascript:alert(1)\"><button formaction=\"javascript:alert(1)\">b</button>"
     "<input onfocus=alert(1) autofocus></form>",
     "b"},
    // Engines in use run neither CSS expressions nor javascript: addresses from CSS.
    {"style attribute kept as written",
     "<div style=\"background:url(javascript:alert(1))\">s</div>",
     "<div style=\"background:url(javascript:alert(1))\">s</div>"},
    // The viewer blanks image sources by matching text; these would make it pair the wrong quotes.
    {"src= at the end of another value", "<img alt=\"src=\" width=\"x onerror=alert(1) y\">",
     "<img alt=\"src&#61;\" width=\"x onerror&#61;alert(1) y\">"},
    {"quote inside an image source", "<img src=\"a'b' onerror=alert(1) x=\" alt=\"y\">",
     "<img src=\"a&#39;b&#39; onerror&#61;alert(1) x&#61;\" alt=\"y\">"},
    {"image tag inside a title", "<p title=\"<img src='\" lang=\"x onmouseover=alert(1) y\">t</p>",
     "<p title=\"&lt;img src&#61;&#39;\" lang=\"x onmouseover&#61;alert(1) y\">t</p>"},
    {"image tag inside a style sheet",
     "<style>/*<img src='*/</style><p title=\"x onmouseover=alert(1) y\">t</p>",
     "<style>/*\\3c img src='*/</style><p title=\"x onmouseover&#61;alert(1) y\">t</p>"},
};

// Same comparison as KeepsWhatMailNeeds, over inputs built to run script, break out of an
// element's raw text, or make a reparse build different markup.
TEST(SanitizeHtml, DefusesScriptVectors) {
    for (const Case& c : script_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_html(c.html), c.expected);
    }
}

// ---- Trees the parser would build differently ----

std::string nested(std::string_view open, int depth) {
    // Concatenates the given tag depth times, so nested("<span>", 3) is "<span><span><span>". A
    // depth of zero or less gives an empty string, and no end tags are added.
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += open;
    return out;
}

// A link misnested around a few hundred blocks: each parse moves the link one level, so the tree
// never settles within a reasonable number of passes.
const std::string restless_links =
    "<a href=x><table><template>" + nested("<div>", 200) + "<a href=y>only text";

// Inputs whose first parse puts nodes where a second parse of the written markup would not. The
// expected text is the tree after the cleaner's own reparse, so writing it and parsing it again
// gives that same tree.
const Case reparse_cases[] = {
    // Read raw, these would come back as U+FFFD: they are written as the references they were.
    {"controls and noncharacters from references",
     "<p title=\"&#x7F;\">&#xE;&#x81;&#xFDD0;&#x1FFFE;x</p>",
     "<p title=\"&#x7F;\">&#xE;&#x81;&#xFDD0;&#x1FFFE;x</p>"},
    {"link after a control character from a reference", "<a href=\"&#14;mailto:x\">m</a>",
     "<a href=\"&#xE;mailto:x\" rel=\"noopener noreferrer\">m</a>"},
    {"block hoisted into a p", "<p><object><div>x</div></object></p>",
     "<p></p><div>x</div><p></p>"},
    {"rows hoisted into a table", "<table><template><tr><td>x</td></tr></template></table>",
     "<table><tbody><tr><td>x</td></tr></tbody></table>"},
    {"text hoisted into a table", "<table><template>t</template></table>", "t<table></table>"},
    {"footer rows of a table", "<table><tfoot><tr><td>t</td></tr></tfoot></table>",
     "<table><tbody><tr><td>t</td></tr></tbody></table>"},
    {"link hoisted into a link", "<a href=\"1\"><object><a href=\"2\">x</a></object></a>",
     "<a href=\"1\" rel=\"noopener noreferrer\"></a><a href=\"2\" rel=\"noopener "
     "noreferrer\">x</a>"},
    {"misnested formatting", "<b><p>x</b>y</p>", "<b></b><p><b>x</b>y</p>"},
    {"list item hoisted into a list item", "<ul><li>a<object><li>b</li></object></li></ul>",
     "<ul><li>a</li><li>b</li></ul>"},
    {"dd hoisted into a dt", "<dl><dt>a<object><dd>b</dd></object></dt></dl>",
     "<dl><dt>a</dt><dd>b</dd></dl>"},
    {"heading hoisted into a heading", "<h1>a<object><h2>b</h2></object></h1>",
     "<h1>a</h1><h2>b</h2>"},
    {"column hoisted into a table", "<table><template><col></template></table>",
     "<table><colgroup><col></colgroup></table>"},
    {"table hoisted into a table", "<table><template><table></table></template></table>",
     "<table></table><table></table>"},
    {"paragraph hoisted into a row", "<table><tr><template><p>x</p></template></tr></table>",
     "<p>x</p><table><tbody><tr></tr></tbody></table>"},
    {"ruby text hoisted into a p", "<ruby>a<p>b<object><rt>c</rt></object></p></ruby>",
     "<ruby>a<p>b</p><rt>c</rt><p></p></ruby>"},
    {"style sheet hoisted into a column group",
     "<table><colgroup><template><style>s</style></template></colgroup></table>",
     "<table><colgroup></colgroup><style>s</style></table>"},
    {"text hoisted into a column group",
     "<table><colgroup><template>x</template></colgroup></table>",
     "x<table><colgroup></colgroup></table>"},
    {"cells and captions the parser placed itself",
     "<table><tr><td>a<object><td>b</object><caption>c</caption></table>",
     "<table><tbody><tr><td>a</td><td>b</td></tr></tbody><caption>c</caption></table>"},
    {"line feed hoisted to the start of pre", "<pre><x>\ny</x></pre>", "<pre>\n\ny</pre>"},
    {"tree that keeps changing gives its text", restless_links, "only text"},
    // Gumbo fails an assertion here (a MathML td taken for a table cell).
    {"markup the parser gives up on", "a<table><math><td><mi><select></table>b", ""},
};

// Exact output for inputs that need the reparse step. In the restless link case, the only text
// left is the fallback the cleaner gives when the tree never settles.
TEST(SanitizeHtml, WritesATreeThatParsesBackUnchanged) {
    for (const Case& c : reparse_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_html(c.html), c.expected);
    }
}

// ---- Bytes that are not UTF-8 ----

const Case encoding_cases[] = {
    {"stray byte",
     "a\xFF"
     "b",
     "a\xEF\xBF\xBD"
     "b"},
    {"truncated sequence", "x\xC3", "x\xEF\xBF\xBD"},
    {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"NUL in text", "a\0b"sv, "ab"},
    {"references to nothing, a surrogate and beyond Unicode", "&#0;&#xD800;&#x110000;",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"reference far beyond Unicode", "a&#xEEEEEEEE;b<p title=\"&#xEEEEEEEE;\">p</p>",
     "a\xEF\xBF\xBD"
     "b<p title=\"\xEF\xBF\xBD\">p</p>"},
    {"bad bytes in a value", "<p title=\"\xFF\">x</p>", "<p title=\"\xEF\xBF\xBD\">x</p>"},
    {"NUL in a style sheet", "<style>a\0b</style>"sv,
     "<style>a\xEF\xBF\xBD"
     "b</style>"},
};

// Each invalid sequence becomes U+FFFD, written as EF BF BD. C0 AF gives two replacements because
// C0 is never a valid lead byte and AF is then a stray continuation byte. ED A0 80 gives three.
// The NUL rows use sv literals, so the string_view keeps the byte after the NUL instead of
// stopping at it.
TEST(SanitizeHtml, ReplacesInvalidUtf8) {
    for (const Case& c : encoding_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_html(c.html), c.expected);
    }
}

// ---- Real mail ----

const char* const mail_fixtures[] = {"newsletter", "receipt_font", "outlook"};

// Fixture paths are relative to the "sanitize/" directory of the test fixtures. Every mail is used
// as a pair: name.html as input and name.clean.html as the expected output.
std::string read_fixture(const std::string& name) {
    return testing::read_file(testing::fixture("sanitize/" + name));
}

// Each stored mail must clean to exactly its .clean.html file. Any change to the output markup
// therefore needs those files updated as well.
TEST(SanitizeHtml, KeepsRealMailReadable) {
    for (const char* name : mail_fixtures) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sanitize_html(read_fixture(std::string(name) + ".html")),
                  read_fixture(std::string(name) + ".clean.html"));
    }
}

// ---- What a browser would do with the result ----

using GumboOutputPtr = std::unique_ptr<GumboOutput, decltype([](GumboOutput* output) {
                                           // Deleter for GumboOutputPtr. It frees the whole tree
                                           // with the default options, the same allocator settings
                                           // that parse() copies from.
                                           gumbo_destroy_output(&kGumboDefaultOptions, output);
                                       })>;

// Parsed as the browser parses it: a fragment in standards mode inside a body that has begun, a
// whole document as it stands (a frame's srcdoc document is never in quirks mode).
GumboOutputPtr parse(std::string_view html, bool document = false) {
    // A fragment gets a doctype and an opened body, so it is parsed in standards mode with the
    // insertion point inside body. For example, "<td>x" is then handled as a browser handles it in
    // a body. A whole document is parsed as given.
    std::string markup = (document ? "" : "<!DOCTYPE html><body>") + std::string(html);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0; // each recorded error copies the open elements
    // The explicit length lets NUL bytes in the markup reach the parser instead of ending the
    // input.
    return GumboOutputPtr(gumbo_parse_with_options(&options, markup.data(), markup.size()));
}

// Document nodes keep their children in v.document, while elements and templates keep them in
// v.element. Calling this on a text or comment node would read the wrong member of the union, so
// dangers() filters those node types out first.
std::span<GumboNode* const> children(const GumboNode* node) {
    const GumboVector& list =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    // GumboVector stores void* entries, so the array is reinterpreted as node pointers for the
    // span.
    return {reinterpret_cast<GumboNode* const*>(list.data), list.length};
}

// Only valid for element and template nodes, whose attribute list lives in v.element.
std::span<GumboAttribute* const> attributes(const GumboNode* node) {
    const GumboVector& list = node->v.element.attributes;
    return {reinterpret_cast<GumboAttribute* const*>(list.data), list.length};
}

// ASCII lower-casing of every byte. The unsigned char cast keeps std::tolower defined for bytes at
// or above 0x80.
std::string lower(std::string_view text) {
    std::string out;
    for (char c : text)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The address as the browser reads it: leading spaces and controls skipped, tabs and line breaks
// removed anywhere, lower case.
std::string read_url(std::string_view url) {
    // Gumbo has already decoded references by this point, so "java&#x09;script:" arrives here with
    // a real tab. It becomes "javascript:". A leading 0x0E or space is dropped only while nothing
    // has been kept yet. Bytes at or above 0x80 count as neither, so they are kept.
    std::string read;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r' &&
            !(read.empty() && static_cast<unsigned char>(c) <= ' '))
            read += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return read;
}

// data: followed by a raster picture's type: decoded, it runs nothing.
bool inline_raster_image(std::string_view read) {
    // The picture types counted as raster images. SVG is absent because its markup can carry
    // script.
    for (std::string_view type : {"png", "gif", "jpeg", "jpg", "pjpeg", "webp", "avif", "bmp",
                                  "x-icon", "vnd.microsoft.icon"}) {
        const std::string prefix = "data:image/" + std::string(type);
        // The type must be followed directly by ';' or ','. So "data:image/png;base64,AA" matches:
        // the prefix is 14 characters and character 14 is ';'. "data:image/pngx,", a bare
        // "data:image/png" and "data:image/png+xml" do not match.
        if (read.starts_with(prefix) && read.size() > prefix.size() &&
            (read[prefix.size()] == ';' || read[prefix.size()] == ','))
            return true;
    }
    return false;
}

// What a browser does with markup that could run code, leave the frame or fetch without asking:
// the elements that run or embed code or another document, redirect the document or change its
// base address, or submit; handler attributes; addresses a browser runs (javascript:, vbscript:)
// or opens as a document (data: other than a picture where a picture goes). This is a list of
// what browsers do, not of what the cleaner keeps, so a mistake in the cleaner's lists shows here.
std::vector<std::string> dangers(std::string_view html, bool document = false) {
    // Reported wherever they appear, as long as the name matches in the HTML tag table. Meta is
    // listed whole because refresh and charset both arrive on it.
    static const std::set<std::string> running_elements = {
        "applet", "base", "embed", "form", "frame", "frameset", "iframe", "meta", "object", "script"};
    // Attributes whose value a browser treats as an address. Each value is normalised with
    // read_url before its scheme is checked.
    static const std::set<std::string> url_attributes = {
        "action",   "archive", "background", "cite", "codebase", "data",   "dynsrc",
        "formaction", "href", "icon",        "longdesc", "lowsrc", "manifest", "ping",
        "poster",   "profile", "src",        "usemap", "xlink:href"};
    // The checker parses the cleaned text the same way parse() is used for the browser-like view
    // above. A danger in the output only shows here if the browser would build it too.
    GumboOutputPtr output = parse(html, document);
    std::vector<std::string> found;
    // An explicit stack instead of recursion, so the 500000-deep inputs used elsewhere cannot
    // overflow the call stack. Children come off the stack in reverse order. That is harmless,
    // because callers only test for emptiness or membership.
    std::vector<const GumboNode*> pending{output->document};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        // Text, comment, whitespace and CDATA nodes carry no attributes or tag, so they are
        // skipped.
        if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT &&
            node->type != GUMBO_NODE_TEMPLATE)
            continue;
        // The document node has no element data. Only its children are pushed.
        if (node->type != GUMBO_NODE_DOCUMENT) {
            const GumboElement& element = node->v.element;
            const std::string name = gumbo_normalized_tagname(element.tag);
            // Any SVG or MathML element in the output counts as a danger, even a harmless one. The
            // expected outputs above never keep foreign content.
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
                found.push_back("foreign element " + name);
            if (running_elements.contains(name))
                found.push_back("element " + name);
            // A link passes only when its rel is exactly "stylesheet" after lower-casing.
            // "Stylesheet" passes, but "stylesheet preload", "icon" and a missing rel are all
            // reported.
            if (element.tag == GUMBO_TAG_LINK) {
                const GumboAttribute* rel = gumbo_get_attribute(&element.attributes, "rel");
                if (rel == nullptr || lower(rel->value) != "stylesheet")
                    found.push_back("link that is no style sheet");
            }
            // Only img and source may point their src or srcset at a data: raster picture.
            const bool picture = element.tag == GUMBO_TAG_IMG || element.tag == GUMBO_TAG_SOURCE;
            for (const GumboAttribute* attribute : attributes(node)) {
                const std::string attr = lower(attribute->name);
                const std::string where = name + " " + attr;
                // These attribute names are reported whatever their value. Any name starting with
                // "on" is treated as a handler.
                if (attr.starts_with("on") || attr == "srcdoc" || attr == "ping" ||
                    attr == "formaction" || attr == "action" || attr == "http-equiv")
                    found.push_back("attribute " + where);
                std::vector<std::string> urls;
                if (url_attributes.contains(attr))
                    urls.push_back(read_url(attribute->value));
                if (attr == "srcset") {
                    // Split at every comma: a data: address comes out cut at its first comma,
                    // which still shows its type.
                    std::string_view rest = attribute->value;
                    for (std::size_t at = 0; at != std::string_view::npos;) {
                        const std::size_t comma = rest.find(',', at);
                        std::string_view candidate = rest.substr(at, comma - at);
                        while (!candidate.empty() && candidate.front() == ' ')
                            candidate.remove_prefix(1);
                        urls.push_back(read_url(candidate.substr(0, candidate.find(' '))));
                        at = comma == std::string_view::npos ? comma : comma + 1;
                    }
                }
                for (const std::string& url : urls) {
                    // background on any element counts as a picture slot. A data: raster address
                    // in href or cite is still reported.
                    const bool image = (picture && (attr == "src" || attr == "srcset")) ||
                                       attr == "background";
                    // A data: address passes only in a picture slot and only with a raster type.
                    // "data:image/svg+xml,x" in img src is reported. The label quotes the raw
                    // decoded value, not the normalised one.
                    if (url.starts_with("javascript:") || url.starts_with("vbscript:") ||
                        (url.starts_with("data:") && !(image && inline_raster_image(url))))
                        found.push_back("address " + where + "=" + attribute->value);
                }
            }
            // Every a must carry rel with exactly "noopener noreferrer", in that order and case,
            // matching what the cleaner writes on every link.
            if (element.tag == GUMBO_TAG_A) {
                const GumboAttribute* rel = gumbo_get_attribute(&element.attributes, "rel");
                if (rel == nullptr || std::string_view(rel->value) != "noopener noreferrer")
                    found.push_back("a without rel=\"noopener noreferrer\"");
            }
        }
        // Template contents are children of the template node here, so inert template markup is
        // checked like any other.
        for (const GumboNode* child : children(node))
            pending.push_back(child);
    }
    return found;
}

// Strict UTF-8 check used to confirm the cleaner's replacements. It rejects stray continuation
// bytes, C0, C1 and F5 to FF as lead bytes, truncated sequences, overlong forms, surrogates and
// values beyond U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        // Also catches a sequence cut off by the end of the text, such as "x\xC3".
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((byte(i + k) & 0xC0) != 0x80)
                return false;
        // Second-byte limits for the remaining bad forms. E0 below A0 is an overlong three-byte
        // form, and ED at A0 or above encodes a surrogate, so ED A0 80 (U+D800) fails here. F0
        // below 90 is an overlong four-byte form, and F4 at 90 or above is beyond U+10FFFF.
        if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) >= 0xA0) ||
            (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) >= 0x90))
            return false;
        i += length;
    }
    return true;
}

// Both entry points are checked on the same input. For the fragment and for the full preview
// document, the result must be a fixed point, free of dangers and valid UTF-8.
void expect_settled_and_clean(std::string_view html) {
    std::string out = sanitize_html(html);
    // Cleaning must be idempotent. A second pass that changes the text means the first output
    // parses into a different tree than the one written.
    EXPECT_EQ(sanitize_html(out), out) << "cleaning the result again changed it";
    EXPECT_EQ(dangers(out), std::vector<std::string>{}) << out;
    EXPECT_TRUE(valid_utf8(out)) << out;
    std::string document = preview_document(html);
    EXPECT_EQ(preview_document(document), document) << "cleaning the document again changed it";
    // The preview document is parsed as a whole document, with no doctype or body added.
    EXPECT_EQ(dangers(document, true), std::vector<std::string>{}) << document;
    EXPECT_TRUE(valid_utf8(document)) << document;
}

// Every input from the four fragment tables and every stored mail goes through both cleaners,
// whatever exact output its own test expects.
TEST(SanitizeHtml, ResultIsSettledAndHarmless) {
    for (std::span<const Case> table :
         {std::span<const Case>(kept_cases), std::span<const Case>(script_cases),
          std::span<const Case>(reparse_cases), std::span<const Case>(encoding_cases)})
        for (const Case& c : table) {
            SCOPED_TRACE(c.what);
            expect_settled_and_clean(c.html);
        }
    for (const char* name : mail_fixtures) {
        SCOPED_TRACE(name);
        expect_settled_and_clean(read_fixture(std::string(name) + ".html"));
    }
}

// The oracle itself finds what it is for: each of these is one thing it must name.
TEST(SanitizeHtml, HarmCheckNamesWhatRuns) {
    // Each row's third field is the label one input must produce, which checks that the danger
    // checker is not blind to what it exists to find.
    const Case cases[] = {
        {"script", "<script>x</script>", "element script"},
        {"handler", "<p onclick=\"x\">p</p>", "attribute p onclick"},
        {"javascript: behind a tab", "<a href=\"java&#9;script:x\" rel=\"noopener noreferrer\">a</a>",
         "address a href=java\tscript:x"},
        {"svg picture in an image", "<img src=\"data:image/svg+xml,x\">",
         "address img src=data:image/svg+xml,x"},
        {"refresh", "<meta http-equiv=\"refresh\" content=\"0\">", "element meta"},
        {"preloaded document", "<link rel=\"prefetch\" href=\"https://x/\">",
         "link that is no style sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> found = dangers(c.html);
        // Membership, not equality. Other dangers found in the same input do not fail the row.
        EXPECT_TRUE(std::ranges::find(found, std::string(c.expected)) != found.end())
            << ::testing::PrintToString(found);
    }
}

// ---- The mail's own document, for the viewer's frame ----

std::string document_of(std::string_view head, std::string_view body_tag, std::string_view body) {
    // The exact wrapper preview_document writes: doctype, html, a head holding only what was kept,
    // then the given body tag, the body's content and the closing tags. The body tag is passed
    // whole, so a test can include its kept attributes.
    return "<!DOCTYPE html><html><head>" + std::string(head) + "</head>" + std::string(body_tag) +
           std::string(body) + "</body></html>";
}

// Unlike Case, the expected text is an owned string. It is built by concatenation in document_of,
// and a string_view of that temporary would dangle.
struct DocumentCase {
    const char* what;
    std::string_view html;
    std::string expected;
};

// One mail each: what a recipient's mail program shows of it stays.
const DocumentCase kept_in_document[] = {
    {"the head's style sheets, with their media",
     "<html><head><title>T</title><style>.b{color:red}</style><style media=\"screen\">"
     "@media (max-width:480px){.c{display:block!important}}</style></head><body>x</body></html>",
     document_of("<style>.b{color:red}</style><style media=\"screen\">@media (max-width:480px)"
                 "{.c{display:block!important}}</style>",
                 "<body>", "x")},
    {"the body's attributes",
     "<body bgcolor=\"#eeeeee\" text=\"#333333\" link=\"#0000ff\" vlink=\"#800080\" "
     "alink=\"#ff0000\" style=\"margin:0\" class=\"c\" leftmargin=\"0\" topmargin=\"0\" "
     "marginwidth=\"0\" marginheight=\"0\" background=\"https://x.example/b.png\">b",
     document_of("",
                 "<body bgcolor=\"#eeeeee\" text=\"#333333\" link=\"#0000ff\" vlink=\"#800080\" "
                 "alink=\"#ff0000\" style=\"margin:0\" class=\"c\" leftmargin=\"0\" "
                 "topmargin=\"0\" marginwidth=\"0\" marginheight=\"0\" "
                 "background=\"https://x.example/b.png\">",
                 "b")},
    {"the html element's language and direction",
     "<html lang=\"ar\" dir=\"rtl\" xmlns=\"http://www.w3.org/1999/xhtml\"><body>x",
     "<!DOCTYPE html><html lang=\"ar\" dir=\"rtl\"><head></head><body>x</body></html>"},
    {"a button: the cell's colour and the link's style and class",
     "<table role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
     "<td align=\"center\" bgcolor=\"#22bc66\" class=\"button-td\"><a href=\"https://x.example/\" "
     "style=\"color:#ffffff\" class=\"button\" target=\"_blank\">Confirm</a></td></tr></table>",
     document_of("", "<body>",
                 "<table role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
                 "<tbody><tr><td align=\"center\" bgcolor=\"#22bc66\" class=\"button-td\">"
                 "<a href=\"https://x.example/\" style=\"color:#ffffff\" class=\"button\" "
                 "target=\"_blank\" rel=\"noopener noreferrer\">Confirm</a></td></tr></tbody>"
                 "</table>")},
    {"columns that a phone rule stacks: class and id on cells",
     "<table class=\"row\" id=\"r\" width=\"100%\" align=\"center\"><tr><th class=\"columns "
     "small-12 large-6\" valign=\"top\" width=\"50%\" nowrap>a</th></tr><tfoot><tr><td "
     "height=\"10\">f</td></tr></tfoot></table>",
     document_of("", "<body>",
                 "<table class=\"row\" id=\"r\" width=\"100%\" align=\"center\"><tbody><tr><th "
                 "class=\"columns small-12 large-6\" valign=\"top\" width=\"50%\" nowrap=\"\">a"
                 "</th></tr></tbody><tfoot><tr><td height=\"10\">f</td></tr></tfoot></table>")},
    {"alignment, direction, language, titles and accessibility",
     "<div align=\"center\" dir=\"ltr\" lang=\"en\" title=\"t\" aria-hidden=\"true\" "
     "data-role=\"x\"><p aria-label=\"l\" role=\"note\" class=\"p\" id=\"p1\">x</p></div>",
     document_of("", "<body>",
                 "<div align=\"center\" dir=\"ltr\" lang=\"en\" title=\"t\" aria-hidden=\"true\" "
                 "data-role=\"x\"><p aria-label=\"l\" role=\"note\" class=\"p\" id=\"p1\">x</p>"
                 "</div>")},
    {"font and center",
     "<center><font face=\"Arial\" size=\"2\" color=\"#555555\">f</font></center>",
     document_of("", "<body>",
                 "<center><font face=\"Arial\" size=\"2\" color=\"#555555\">f</font></center>")},
    {"list attributes",
     "<ol type=\"a\" start=\"3\" reversed><li value=\"5\">x</li></ol><ul type=\"square\" "
     "compact><li>y</li></ul>",
     document_of("", "<body>",
                 "<ol type=\"a\" start=\"3\" reversed=\"\"><li value=\"5\">x</li></ol><ul "
                 "type=\"square\" compact=\"\"><li>y</li></ul>")},
    {"pictures with sources, sizes and borders",
     "<picture><source media=\"(prefers-color-scheme: dark)\" srcset=\"https://x.example/d.png "
     "1x, https://x.example/d2.png 2x\"><img src=\"https://x.example/l.png\" "
     "srcset=\"data:image/png;base64,AA,AA 2x\" sizes=\"50vw\" border=\"0\" hspace=\"4\" "
     "class=\"logo\" alt=\"Logo\"></picture>",
     document_of("", "<body>",
                 "<picture><source media=\"(prefers-color-scheme: dark)\" "
                 "srcset=\"https://x.example/d.png 1x, https://x.example/d2.png 2x\">"
                 "<img src=\"https://x.example/l.png\" srcset=\"data:image/png;base64,AA,AA 2x\" "
                 "sizes=\"50vw\" border=\"0\" hspace=\"4\" class=\"logo\" alt=\"Logo\"></picture>")},
    {"a style sheet from the web, which the frame holds back until asked",
     "<head><link rel=\"Stylesheet\" href=\"https://fonts.example/css?family=A\" "
     "media=\"screen\"></head><body>x",
     document_of("<link href=\"https://fonts.example/css?family&#61;A\" media=\"screen\" "
                 "rel=\"stylesheet\">",
                 "<body>", "x")},
    {"sections of a page", "<main><section><address>a</address></section></main>",
     document_of("", "<body>", "<main><section><address>a</address></section></main>")},
    // A comment for one mail program is invisible to every other: it stays out of the picture.
    {"conditional comments",
     "<!--[if mso]><table><tr><td width=\"600\"><![endif]--><div class=\"w\">x</div>"
     "<!--[if mso]></td></tr></table><![endif]-->",
     document_of("", "<body>", "<div class=\"w\">x</div>")},
};

// And what goes all the same: what runs, navigates or fetches by itself, and text a browser never
// shows.
const DocumentCase removed_from_document[] = {
    {"a script with its text", "<p>a</p><script>document.write('x')</script><p>b</p>",
     document_of("", "<body>", "<p>a</p><p>b</p>")},
    {"a script in the head", "<head><script>var a;</script><style>p{}</style></head>x",
     document_of("<style>p{}</style>", "<body>", "x")},
    {"handlers, also on the body", "<body onload=\"x()\"><div onclick=\"x()\" class=\"c\">d</div>",
     document_of("", "<body>", "<div class=\"c\">d</div>")},
    {"javascript:, vbscript: and data: addresses",
     "<a href=\"javascript:x()\">a</a><a href=\"vbscript:x\">b</a><a href=\"data:text/html,x\">c"
     "</a><img src=\"data:image/svg+xml,x\">",
     document_of("", "<body>",
                 "<a rel=\"noopener noreferrer\">a</a><a rel=\"noopener noreferrer\">b</a>"
                 "<a rel=\"noopener noreferrer\">c</a><img>")},
    {"backgrounds and srcsets that are no pictures",
     "<table background=\"javascript:x\"><tr><td background=\"data:text/html,x\">t</td></tr>"
     "</table><img srcset=\"https://x.example/a.png 1x, javascript:x 2x\" alt=\"i\">",
     document_of("", "<body>", "<table><tbody><tr><td>t</td></tr></tbody></table><img alt=\"i\">")},
    {"a refresh and a base address",
     "<head><meta http-equiv=\"refresh\" content=\"0;url=https://x.example/\"><base "
     "href=\"https://x.example/\"><meta charset=\"utf-8\"></head>x",
     document_of("", "<body>", "x")},
    {"forms and their actions",
     "<form action=\"https://x.example/\"><button formaction=\"https://x.example/\">b</button>"
     "<input name=\"q\"></form>",
     document_of("", "<body>", "b")},
    {"embedded documents",
     "<iframe srcdoc=\"&lt;p&gt;x\" src=\"https://x.example/\">fallback</iframe><frame "
     "src=\"x\"><object data=\"x.swf\">o</object><embed src=\"x.swf\"><applet code=\"x\">a</applet>",
     document_of("", "<body>", "oa")},
    {"a ping on a link", "<a href=\"https://x.example/\" ping=\"https://t.example/\">l</a>",
     document_of("", "<body>",
                 "<a href=\"https://x.example/\" rel=\"noopener noreferrer\">l</a>")},
    {"links other than style sheets, and sheets not from the web",
     "<head><link rel=\"icon\" href=\"https://x.example/i.ico\"><link rel=\"preload\" "
     "href=\"https://x.example/p\"><link rel=\"stylesheet\" href=\"data:text/css,p{}\"><link "
     "rel=\"stylesheet\" href=\"javascript:x\"></head><body><link rel=\"prefetch\" "
     "href=\"https://x.example/n\">x",
     document_of("", "<body>", "x")},
    {"links of image maps, which would navigate the frame itself",
     "<map name=\"m\"><area href=\"https://x.example/\" shape=\"rect\"></map>",
     document_of("", "<body>", "<map><area shape=\"rect\"></map>")},
    {"inert templates and the title", "<head><title>Title</title></head><template><p>t</p>"
     "</template>x",
     document_of("", "<body>", "x")},
};

// The preview keeps more than sanitize_html does: the head's style sheets, the body and html
// attributes, id, role, aria and data attributes. Boolean attributes come back written with empty
// values, such as nowrap="".
TEST(PreviewDocument, KeepsTheMailsOwnDocument) {
    for (const DocumentCase& c : kept_in_document) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(preview_document(c.html), c.expected);
    }
}

// The preview drops scripts with their text, handlers, forms, embedded documents, pings, refresh
// and base, and any link other than a web style sheet.
TEST(PreviewDocument, RemovesWhatRunsNavigatesOrFetches) {
    for (const DocumentCase& c : removed_from_document) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(preview_document(c.html), c.expected);
    }
}

// Each expected document must itself be a fixed point of preview_document and free of dangers when
// parsed as a document.
TEST(PreviewDocument, IsSettledAndBounded) {
    for (std::span<const DocumentCase> table : {std::span<const DocumentCase>(kept_in_document),
                                                 std::span<const DocumentCase>(removed_from_document)})
        for (const DocumentCase& c : table) {
            SCOPED_TRACE(c.what);
            // Feeding a cleaner's output back in must change nothing, so expected texts that the
            // cleaner would rewrite show up here.
            EXPECT_EQ(preview_document(c.expected), c.expected);
            EXPECT_EQ(dangers(c.expected, true), std::vector<std::string>{});
        }
    // Far past the bound on tree building, the text and line breaks in an empty document.
    EXPECT_EQ(preview_document(nested("<span>", 500000) + "x<br>y"),
              document_of("", "<body>", "x<br>y"));
    // Nothing gumbo gives up on leaks through: an empty document.
    EXPECT_EQ(preview_document("a<table><math><td><mi><select></table>b"),
              document_of("", "<body>", ""));
}

// ---- A message's own parts ----

TEST(SanitizeHtml, ShowsTheMessagesOwnPartsBehindCid) {
    testing::TempDir dir;
    // value() throws if opening fails, so the test stops instead of using a missing database.
    auto db = db::Database::open(dir / "quillmere.db").value();
    db::NewEmail email;
    email.inbox_id = db->get_or_create_default_inbox().value().id;
    // The raw source only needs to be present. The test reaches the parts through
    // insert_attachment, not by parsing the message.
    email.raw_source = "x";
    const std::string id = db->insert_email(email).value();
    // A second message, whose part with Content-ID theirs@x must never be usable from the first
    // message.
    const std::string other = db->insert_email(email).value();
    // The eight-byte PNG signature followed by "IHDR", 12 bytes in all. Base64 makes it the 16
    // characters "iVBORw0KGgpJSERS" used in logo below.
    const std::string png("\x89PNG\r\n\x1a\nIHDR", 12);
    // The last argument is the part's Content-ID, the name that cid: addresses match.
    ASSERT_TRUE(db->insert_attachment(id, "logo.png", "image/png", png, "logo@x"));
    // Declared as octet-stream but starting with "GIF89a", so the expected output types the part
    // from its bytes as image/gif. The six bytes encode to "R0lGODlh".
    ASSERT_TRUE(db->insert_attachment(id, "b.bin", "application/octet-stream", "GIF89a", "b@x"));
    ASSERT_TRUE(db->insert_attachment(id, "e.svg", "image/svg+xml", "<svg/>", "svg@x"));
    ASSERT_TRUE(db->insert_attachment(id, "d.pdf", "application/pdf", "%PDF", "doc@x"));
    // Inserted without a Content-ID argument, so no cid: address in the cases below names this
    // part.
    ASSERT_TRUE(db->insert_attachment(id, "plain.png", "image/png", png));
    ASSERT_TRUE(db->insert_attachment(other, "x.png", "image/png", png, "theirs@x"));
    // The data address the logo part is expected to become: "data:image/png;base64," followed by
    // the 16 base64 characters, 38 bytes in all.
    const std::string logo = "data:image/png;base64,iVBORw0KGgpJSERS";
    // Local rows with owned strings, since the expected texts are built from logo at run time.
    // This Case shadows the file-level one.
    struct Case {
        const char* what;
        std::string html;
        std::string expected;
    };
    const Case cases[] = {
        {"by its Content-ID", "<img src=\"cid:logo@x\" alt=\"L\">",
         "<img src=\"" + logo + "\" alt=\"L\">"},
        {"percent-encoded, spaced, another case", "<img src=\" CID:LOGO%40x\">",
         "<img src=\"" + logo + "\">"},
        {"typed by its bytes when declared as octet-stream", "<img src=\"cid:b@x\">",
         "<img src=\"data:image/gif;base64,R0lGODlh\">"},
        {"a picture that is no raster image stays empty", "<img src=\"cid:svg@x\"><img "
         "src=\"cid:doc@x\">", "<img><img>"},
        {"naming no part, or another message's", "<img src=\"cid:none@x\"><img src=\"cid:theirs@x\">",
         "<img><img>"},
        {"only images: a link to a part goes", "<a href=\"cid:logo@x\">l</a>",
         "<a rel=\"noopener noreferrer\">l</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only this overload, given the database and the message id, resolves cid: addresses.
        // Without them the cid: source is dropped, as in kept_cases.
        const std::string out = sanitize_html(c.html, *db, id);
        EXPECT_EQ(out, c.expected);
        // The preview with the same parts must hold the same body content inside an empty head.
        EXPECT_EQ(preview_document(c.html, *db, id),
                  "<!DOCTYPE html><html><head></head><body>" + c.expected + "</body></html>");
        // What the parts became passes the cleaner again unchanged.
        EXPECT_EQ(sanitize_html(out), out);
    }
    // One picture named over and over is written only while the budget lasts.
    const std::size_t fits = 3;
    // fits + 2 images, five in all, each naming the same part.
    std::string many;
    for (std::size_t i = 0; i < fits + 2; ++i)
        many += "<img src=\"cid:logo@x\">";
    // The budget is three and a half logo addresses, 3 × 38 + 19 = 133 bytes. Three fit, and the
    // fourth would pass 133, so the last two images are written without their picture.
    const std::string out = sanitize_html(many, *db, id, fits * logo.size() + logo.size() / 2);
    std::size_t shown = 0;
    // Counts every occurrence of the logo address. Stepping one byte past each match still finds
    // the next one, because the address cannot overlap itself.
    for (std::size_t at = out.find(logo); at != std::string::npos; at = out.find(logo, at + 1))
        ++shown;
    EXPECT_EQ(shown, fits);
}

// ---- Size ----

TEST(SanitizeHtml, SurvivesDeepNesting) {
    // Within the bound on tree building the nesting is kept and written back whole; far past it
    // (deep enough to overflow a recursive walk) only the text and line breaks are.
    constexpr int kept = 400;
    // 400 levels fit within the bound on tree building, so the output has all 400 spans and an end
    // tag for each.
    EXPECT_EQ(sanitize_html(nested("<span>", kept) + "x"),
              nested("<span>", kept) + "x" + nested("</span>", kept));
    // Far enough past the bound that a recursive walk of the tree could exhaust the stack.
    constexpr int depth = 500000;
    // Past the bound only text and line breaks survive. The br between x and y is kept, the spans
    // are not.
    EXPECT_EQ(sanitize_html(nested("<span>", depth) + "x<br>y"), "x<br>y");
    // The same depth with an element the cleaner drops anyway. Only the text is left either way.
    EXPECT_EQ(sanitize_html(nested("<x-y>", depth) + "y"), "y");
}

} // namespace
} // namespace quillmere::commands
