// sanitize_html against script-injection and mutation vectors and against small real mails: the
// exact markup it writes, and what a browser would build from that markup.
#include "commands/sanitize_html.hpp"

#include "support/temp_dir.hpp"
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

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

TEST(SanitizeHtml, KeepsWhatMailNeeds) {
    for (const Case& c : kept_cases) {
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

TEST(SanitizeHtml, DefusesScriptVectors) {
    for (const Case& c : script_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_html(c.html), c.expected);
    }
}

// ---- Trees the parser would build differently ----

std::string nested(std::string_view open, int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += open;
    return out;
}

// A link misnested around a few hundred blocks: each parse moves the link one level, so the tree
// never settles within a reasonable number of passes.
const std::string restless_links =
    "<a href=x><table><template>" + nested("<div>", 200) + "<a href=y>only text";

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

TEST(SanitizeHtml, ReplacesInvalidUtf8) {
    for (const Case& c : encoding_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_html(c.html), c.expected);
    }
}

// ---- Real mail ----

const char* const mail_fixtures[] = {"newsletter", "receipt_font", "outlook"};

std::string read_fixture(const std::string& name) {
    return testing::read_file(testing::fixture("sanitize/" + name));
}

TEST(SanitizeHtml, KeepsRealMailReadable) {
    for (const char* name : mail_fixtures) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sanitize_html(read_fixture(std::string(name) + ".html")),
                  read_fixture(std::string(name) + ".clean.html"));
    }
}

// ---- What a browser builds from the result ----

using GumboOutputPtr = std::unique_ptr<GumboOutput, decltype([](GumboOutput* output) {
                                           gumbo_destroy_output(&kGumboDefaultOptions, output);
                                       })>;

// Parsed in standards mode inside a body that has begun, which for this markup builds what the
// viewer's div gets.
GumboOutputPtr parse(std::string_view html) {
    std::string document = "<!DOCTYPE html><body>" + std::string(html);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0; // each recorded error copies the open elements
    return GumboOutputPtr(gumbo_parse_with_options(&options, document.data(), document.size()));
}

std::span<GumboNode* const> children(const GumboNode* node) {
    const GumboVector& list =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    return {reinterpret_cast<GumboNode* const*>(list.data), list.length};
}

std::span<GumboAttribute* const> attributes(const GumboNode* node) {
    const GumboVector& list = node->v.element.attributes;
    return {reinterpret_cast<GumboAttribute* const*>(list.data), list.length};
}

const std::map<std::string, std::set<std::string>> allowed = [] {
    std::map<std::string, std::set<std::string>> rules;
    for (std::string name :
         {"abbr", "acronym", "area",   "article", "aside",      "b",      "bdi",    "big",
          "br",   "caption", "center", "cite",    "code",       "data",   "dd",     "details",
          "dfn",  "dl",      "dt",     "em",      "figcaption", "figure", "footer", "h1",
          "h2",   "h3",      "h4",     "h5",      "h6",         "header", "hgroup", "i",
          "kbd",  "li",      "map",    "mark",    "nav",        "pre",    "rp",     "rt",
          "rtc",  "ruby",    "s",      "samp",    "small",      "strike", "strong", "style",
          "sub",  "summary", "sup",    "time",    "tt",         "u",      "ul",     "var",
          "wbr"})
        rules[name] = {};
    rules["a"] = {"href", "hreflang", "target", "rel"};
    rules["bdo"] = {"dir"};
    rules["blockquote"] = {"cite"};
    rules["col"] = rules["colgroup"] = {"align", "char", "charoff", "span"};
    rules["del"] = rules["ins"] = {"cite", "datetime"};
    rules["div"] = rules["span"] = {"style", "class"};
    rules["font"] = {"color", "size", "face"};
    rules["hr"] = {"align", "size", "width"};
    rules["img"] = {"align", "alt", "height", "src", "width", "style"};
    rules["ol"] = {"start"};
    rules["p"] = {"style"};
    rules["q"] = {"cite"};
    rules["table"] = {"align", "char",        "charoff",     "summary", "style",
                      "width", "cellpadding", "cellspacing", "border"};
    rules["tbody"] = rules["thead"] = rules["tr"] = {"align", "char", "charoff"};
    rules["td"] = {"align",   "char",  "charoff", "colspan", "headers",
                   "rowspan", "style", "width",   "valign"};
    rules["th"] = rules["td"];
    rules["th"].insert("scope");
    for (auto& [name, attributes] : rules)
        attributes.insert({"lang", "title"});
    return rules;
}();

const std::set<std::string> url_attributes = {"cite", "href", "src"};

const std::set<std::string> schemes = {
    "bitcoin", "ftp",    "ftps", "geo", "http",   "https", "im",          "irc", "ircs",
    "magnet",  "mailto", "mms",  "mx",  "news",   "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",    "tel",  "url", "webcal", "wtai",  "xmpp"};

// The scheme a browser finds, or "" for a relative address.
std::string scheme_of(std::string_view url) {
    std::string scheme;
    bool started = false;
    for (char c : url) {
        if (c == '\t' || c == '\n' || c == '\r' ||
            (!started && static_cast<unsigned char>(c) <= ' '))
            continue;
        started = true;
        if (c == '/' || c == '?' || c == '#')
            return "";
        if (c == ':')
            return scheme;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "";
}

// data: followed by a raster picture's type: the one data: address an image may have.
bool inline_raster_image(std::string_view url) {
    std::string read;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r' && !(read.empty() && static_cast<unsigned char>(c) <= ' '))
            read += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view type : {"png", "gif", "jpeg", "jpg", "pjpeg", "webp", "avif", "bmp",
                                  "x-icon", "vnd.microsoft.icon"}) {
        const std::string prefix = "data:image/" + std::string(type);
        if (read.starts_with(prefix) && read.size() > prefix.size() &&
            (read[prefix.size()] == ';' || read[prefix.size()] == ','))
            return true;
    }
    return false;
}

// Everything in the parsed markup that the allow-lists do not admit.
std::vector<std::string> violations(std::string_view html) {
    GumboOutputPtr output = parse(html);
    std::vector<std::string> found;
    // html, head and body come from the parse itself; the markup may only add to the body.
    std::set<const GumboNode*> skeleton{output->root};
    for (const GumboNode* child : children(output->root))
        if (child->type == GUMBO_NODE_ELEMENT)
            skeleton.insert(child);
    std::vector<const GumboNode*> pending{output->document};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_COMMENT) {
            found.push_back(std::string("comment ") + node->v.text.text);
            continue;
        }
        if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT &&
            node->type != GUMBO_NODE_TEMPLATE)
            continue;
        if (skeleton.contains(node)) {
            std::string name = gumbo_normalized_tagname(node->v.element.tag);
            if (!attributes(node).empty())
                found.push_back("attributes on " + name);
            if (node->v.element.tag == GUMBO_TAG_HEAD && !children(node).empty())
                found.push_back("content in head");
        } else if (node->type != GUMBO_NODE_DOCUMENT) {
            const GumboElement& element = node->v.element;
            std::string name = gumbo_normalized_tagname(element.tag);
            auto rule = allowed.find(name);
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
                found.push_back("foreign element " + name);
            else if (element.tag == GUMBO_TAG_UNKNOWN || rule == allowed.end())
                found.push_back("element " + name);
            for (const GumboAttribute* attribute : attributes(node)) {
                std::string where = name + " " + attribute->name;
                if (rule == allowed.end() || !rule->second.contains(attribute->name))
                    found.push_back("attribute " + where);
                else if (std::string scheme = scheme_of(attribute->value);
                         url_attributes.contains(attribute->name) && !scheme.empty() &&
                         !schemes.contains(scheme) &&
                         !(where == "img src" && inline_raster_image(attribute->value)))
                    found.push_back("scheme " + where + "=" + attribute->value);
            }
            if (element.tag == GUMBO_TAG_A) {
                const GumboAttribute* rel = gumbo_get_attribute(&element.attributes, "rel");
                if (rel == nullptr || std::string_view(rel->value) != "noopener noreferrer")
                    found.push_back("a without rel=\"noopener noreferrer\"");
            }
        }
        for (const GumboNode* child : children(node))
            pending.push_back(child);
    }
    return found;
}

// The src values of all images in the parsed markup.
std::vector<std::string> image_sources(std::string_view html) {
    GumboOutputPtr output = parse(html);
    std::vector<std::string> found;
    std::vector<const GumboNode*> pending{output->document};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_IMG)
            if (const GumboAttribute* src = gumbo_get_attribute(&node->v.element.attributes, "src"))
                found.emplace_back(src->value);
        if (node->type == GUMBO_NODE_DOCUMENT || node->type == GUMBO_NODE_ELEMENT ||
            node->type == GUMBO_NODE_TEMPLATE)
            for (const GumboNode* child : children(node))
                pending.push_back(child);
    }
    return found;
}

bool equal_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    return true;
}

// Where `src`, optional spaces, '=', optional spaces and a quoted value starting at `at` end, or
// npos.
std::size_t quoted_src_end(std::string_view html, std::size_t at) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto quote = [](char c) { return c == '"' || c == '\''; };
    if (!equal_ignoring_case(html, at, "src"))
        return std::string_view::npos;
    std::size_t i = at + 3;
    while (i < html.size() && space(html[i]))
        ++i;
    if (i == html.size() || html[i] != '=')
        return std::string_view::npos;
    ++i;
    while (i < html.size() && space(html[i]))
        ++i;
    if (i == html.size() || !quote(html[i]))
        return std::string_view::npos;
    ++i;
    while (i < html.size() && !quote(html[i]))
        ++i;
    return i == html.size() ? std::string_view::npos : i + 1;
}

// The viewer's own step while remote images are held back: every match of the case-insensitive
// pattern (<img[^>]*?)src\s*=\s*["'][^"']*["'] over the text is replaced by its group and src="".
// (Its \s also matches some non-ASCII spaces; the markup here puts none where that would matter.)
std::string hold_back_images(std::string_view html) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < html.size();) {
        std::size_t src = std::string_view::npos;
        std::size_t end = std::string_view::npos;
        if (equal_ignoring_case(html, at, "<img"))
            for (std::size_t i = at + 4; i < html.size() && html[i] != '>'; ++i)
                if ((end = quoted_src_end(html, i)) != std::string_view::npos) {
                    src = i;
                    break;
                }
        if (src == std::string_view::npos) {
            ++at;
            continue;
        }
        out.append(html, copied, src - copied);
        out += "src=\"\"";
        copied = at = end;
    }
    out.append(html, copied);
    return out;
}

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
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((byte(i + k) & 0xC0) != 0x80)
                return false;
        if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) >= 0xA0) ||
            (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) >= 0x90))
            return false;
        i += length;
    }
    return true;
}

void expect_settled_and_clean(std::string_view html) {
    std::string out = sanitize_html(html);
    EXPECT_EQ(sanitize_html(out), out) << "cleaning the result again changed it";
    EXPECT_EQ(violations(out), std::vector<std::string>{}) << out;
    EXPECT_TRUE(valid_utf8(out)) << out;
    std::string held = hold_back_images(out);
    EXPECT_EQ(violations(held), std::vector<std::string>{}) << held;
    for (const std::string& src : image_sources(held))
        EXPECT_EQ(src, "") << held;
}

TEST(SanitizeHtml, ResultIsSettledAndAdmitsNothingElse) {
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

// The viewer's rewrite itself, so that the property above checks against the real thing.
TEST(SanitizeHtml, HoldBackImagesMatchesTheViewer) {
    const Case cases[] = {
        {"double quotes", "<img alt=\"a\" src=\"https://x/\">", "<img alt=\"a\" src=\"\">"},
        {"single quotes and case", "<IMG SRC = 'https://x/'>", "<IMG src=\"\">"},
        {"first src only", "<img src=\"a\" src=\"b\">", "<img src=\"\" src=\"b\">"},
        {"unquoted is left", "<img src=a><p>", "<img src=a><p>"},
        {"quotes paired across attributes", "<img alt=\"src=\" width=\"x onerror=1 y\">",
         "<img alt=\"src=\"\"x onerror=1 y\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hold_back_images(c.html), c.expected);
    }
}

// ---- A message's own parts ----

TEST(SanitizeHtml, ShowsTheMessagesOwnPartsBehindCid) {
    testing::TempDir dir;
    auto db = db::Database::open(dir / "quillmere.db").value();
    db::NewEmail email;
    email.inbox_id = db->get_or_create_default_inbox().value().id;
    email.raw_source = "x";
    const std::string id = db->insert_email(email).value();
    const std::string other = db->insert_email(email).value();
    const std::string png("\x89PNG\r\n\x1a\nIHDR", 12);
    ASSERT_TRUE(db->insert_attachment(id, "logo.png", "image/png", png, "logo@x"));
    ASSERT_TRUE(db->insert_attachment(id, "b.bin", "application/octet-stream", "GIF89a", "b@x"));
    ASSERT_TRUE(db->insert_attachment(id, "e.svg", "image/svg+xml", "<svg/>", "svg@x"));
    ASSERT_TRUE(db->insert_attachment(id, "d.pdf", "application/pdf", "%PDF", "doc@x"));
    ASSERT_TRUE(db->insert_attachment(id, "plain.png", "image/png", png));
    ASSERT_TRUE(db->insert_attachment(other, "x.png", "image/png", png, "theirs@x"));
    const std::string logo = "data:image/png;base64,iVBORw0KGgpJSERS";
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
        const std::string out = sanitize_html(c.html, *db, id);
        EXPECT_EQ(out, c.expected);
        // What the parts became passes the cleaner again unchanged.
        EXPECT_EQ(sanitize_html(out), out);
    }
    // One picture named over and over is written only while the budget lasts.
    const std::size_t fits = 3;
    std::string many;
    for (std::size_t i = 0; i < fits + 2; ++i)
        many += "<img src=\"cid:logo@x\">";
    const std::string out = sanitize_html(many, *db, id, fits * logo.size() + logo.size() / 2);
    std::size_t shown = 0;
    for (std::size_t at = out.find(logo); at != std::string::npos; at = out.find(logo, at + 1))
        ++shown;
    EXPECT_EQ(shown, fits);
}

// ---- Size ----

TEST(SanitizeHtml, SurvivesDeepNesting) {
    // Within the bound on tree building the nesting is kept and written back whole; far past it
    // (deep enough to overflow a recursive walk) only the text and line breaks are.
    constexpr int kept = 400;
    EXPECT_EQ(sanitize_html(nested("<span>", kept) + "x"),
              nested("<span>", kept) + "x" + nested("</span>", kept));
    constexpr int depth = 500000;
    EXPECT_EQ(sanitize_html(nested("<span>", depth) + "x<br>y"), "x<br>y");
    EXPECT_EQ(sanitize_html(nested("<x-y>", depth) + "y"), "y");
}

} // namespace
} // namespace quillmere::commands
