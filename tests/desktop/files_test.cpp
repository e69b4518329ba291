// Where the window lets a URI go, how downloaded files are named, and the login item's entry.
#include "app/desktop/files.hpp"
#include "support/temp_dir.hpp"
#include "util/build_info.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quillmere::app::desktop {
namespace {

TEST(Desktop, UriDestinations) {
    struct Case {
        const char* uri;
        Destination expected;
    };
    // External covers http, https, mailto and tel here, and the scheme is read without regard to
    // case (HTTPS); file, javascript, data, ftp, about and the empty string all drop.
    const Case cases[] = {
        {"quillmere://app/index.html", Destination::app},
        {"quillmere://app/assets/index-1.js?x#y", Destination::app},
        {"quillmere://app", Destination::app},
        {"blob:quillmere://app/3f2a-11", Destination::app},
        // Look-alike hosts are other origins.
        {"quillmere://app.evil.example/", Destination::drop},
        {"quillmere://app@evil.example/", Destination::drop},
        {"quillmere://other/index.html", Destination::drop},
        {"blob:https://evil.example/1", Destination::drop},
        {"http://example.com/", Destination::external},
        {"HTTPS://example.com/a", Destination::external},
        {"mailto:someone@example.com", Destination::external},
        {"tel:+15551234", Destination::external},
        {"file:///etc/passwd", Destination::drop},
        {"javascript:alert(1)", Destination::drop},
        {"data:text/html,<b>x</b>", Destination::drop},
        {"ftp://example.com/", Destination::drop},
        {"about:blank", Destination::drop},
        {"", Destination::drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(classify_uri(c.uri), c.expected);
    }
}

// Subject, body, cc and bcc are kept in their order with their values untouched; any other name
// goes, wherever it stands.
TEST(Desktop, MailtoKeepsOnlyHarmlessFields) {
    struct Case {
        const char* uri;
        const char* expected;
    };
    const Case cases[] = {
        {"mailto:dev@example.com", "mailto:dev@example.com"},
        {"mailto:dev@example.com?subject=Hi&body=Line%0D%0Atwo&cc=a@x.test&bcc=b@x.test",
         "mailto:dev@example.com?subject=Hi&body=Line%0D%0Atwo&cc=a@x.test&bcc=b@x.test"},
        // Fields some mail programs act on go, whatever their place.
        {"mailto:dev@example.com?attach=/etc/passwd", "mailto:dev@example.com"},
        {"mailto:dev@example.com?subject=Hi&attach=/home/u/.ssh/id_rsa&body=x",
         "mailto:dev@example.com?subject=Hi&body=x"},
        {"mailto:dev@example.com?attachment=file:///etc/passwd&from=boss@x.test&to=c@x.test"
         "&in-reply-to=%3Cid%3E&x-anything=1",
         "mailto:dev@example.com"},
        // Names in any case or percent-encoded are the same names; kept ones are written plainly.
        {"MAILTO:dev@example.com?SUBJECT=Hi&Attach=/etc/passwd&ATTACH=/etc/shadow",
         "mailto:dev@example.com?subject=Hi"},
        {"mailto:dev@example.com?%61ttach=/etc/passwd&%41TTACH=/x&%73ubject=Hi&B%4fDY=b",
         "mailto:dev@example.com?subject=Hi&body=b"},
        {"mailto:dev@example.com?%zzsubject=Hi&%6=x", "mailto:dev@example.com"},
        // A second "?" cannot start a field: it stays inside the value, encoded.
        {"mailto:dev@example.com?subject=Hi?attach=/etc/passwd",
         "mailto:dev@example.com?subject=Hi%3Fattach=/etc/passwd"},
        {"mailto:dev@example.com??attach=/etc/passwd", "mailto:dev@example.com"},
        {"mailto:dev@example.com?attach=/etc/passwd?subject=Hi", "mailto:dev@example.com"},
        // A fragment goes, with anything that looks like a field inside it.
        {"mailto:dev@example.com?subject=Hi#attach=/etc/passwd",
         "mailto:dev@example.com?subject=Hi"},
        {"mailto:dev@example.com#?attach=/etc/passwd", "mailto:dev@example.com"},
        // Empty and valueless fields.
        {"mailto:dev@example.com?", "mailto:dev@example.com"},
        {"mailto:dev@example.com?&&subject&attach", "mailto:dev@example.com?subject="},
        {"mailto:?subject=Hi", "mailto:?subject=Hi"},
        // Other schemes pass unchanged.
        {"https://example.com/?attach=x#y", "https://example.com/?attach=x#y"},
        {"tel:+15551234", "tel:+15551234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(safe_mailto(c.uri), c.expected);
    }
}

// Trace of "../../.bashrc": each slash becomes "_", giving ".._.._.bashrc", and then the leading
// dots go, giving "_.._.bashrc". ".." and input made only of control characters end up empty and
// fall back to "download"; non-ASCII letters pass through.
TEST(Desktop, SafeFileNames) {
    struct Case {
        std::string suggested;
        std::string expected;
    };
    const Case cases[] = {
        {"Welcome aboard.eml", "Welcome aboard.eml"},
        {"../../.bashrc", "_.._.bashrc"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b.eml", "a_b.eml"},
        {"..", "download"},
        {".hidden.eml", "hidden.eml"},
        {" . .x", "x"},
        {"line\r\nbreak\x01\x7f.eml", "linebreak.eml"},
        {"", "download"},
        {"\n\t", "download"},
        {"Grüße.eml", "Grüße.eml"},
        {"trailing   ", "trailing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(safe_file_name(c.suggested), c.expected);
    }
}

// 200 two-byte characters plus ".eml" make 404 bytes. Keeping the four-byte extension leaves 251
// bytes for the rest. Because 251 is odd, a cut on a character boundary keeps 125 characters (250
// bytes), so the name is 254 bytes rather than 255 bytes ending in half a character.
TEST(Desktop, LongFileNamesKeepTheirExtensionAndWholeCharacters) {
    std::string subject;
    for (int i = 0; i < 200; ++i)
        subject += "é"; // two bytes each
    const auto name = safe_file_name(subject + ".eml");
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with("é.eml")) << name;
    EXPECT_EQ(name.size(), 2 * 125 + 4u);
}

// A free name comes back as given. Once it is taken, a counter in parentheses goes before the
// extension and rises from 1. Each step writes the file the previous call returned, so the next
// call must skip it.
TEST(Desktop, UniquePathsNeverNameAnExistingFile) {
    testing::TempDir dir;
    EXPECT_EQ(unique_path(dir.path(), "mail.eml"), dir.path() / "mail.eml");
    testing::write_file(dir.path() / "mail.eml", "first");
    EXPECT_EQ(unique_path(dir.path(), "mail.eml"), dir.path() / "mail (1).eml");
    testing::write_file(dir.path() / "mail (1).eml", "second");
    EXPECT_EQ(unique_path(dir.path(), "mail.eml"), dir.path() / "mail (2).eml");
    // A dangling link counts as taken: the download must not write through it.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "notes");
    // The link's target is missing, so a check that follows links, as std::filesystem::exists
    // does, would call "notes" free. With no extension, the counter goes at the end.
    EXPECT_EQ(unique_path(dir.path(), "notes"), dir.path() / "notes (1)");
}

// The expected Exec lines follow Desktop Entry quoting. A path with a space goes in double quotes,
// and "%" is doubled because it would otherwise start a field code. Inside quotes, "$" and a
// double quote each take a backslash, which the file's own escaping writes as two. The closing
// "\n" in each expected line shows that nothing follows the path.
TEST(Desktop, AutostartEntryStartsTheExecutableWithoutArguments) {
    struct Case {
        const char* executable;
        const char* exec_line;
    };
    const Case cases[] = {
        {"/usr/bin/quillmere", "Exec=/usr/bin/quillmere\n"},
        {"/opt/My Apps/quillmere", "Exec=\"/opt/My Apps/quillmere\"\n"},
        {"/opt/100%/quillmere", "Exec=/opt/100%%/quillmere\n"},
        {"/opt/$x/quill\"mere", "Exec=\"/opt/\\\\$x/quill\\\\\"mere\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto entry = autostart_entry(c.executable);
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Quillmere\n"))
            << entry;
        EXPECT_NE(entry.find(c.exec_line), std::string::npos) << entry;
    }
}

// Neither config nor its autostart folder exists beforehand, so the call must make both. It
// returns the file's path, and the file holds exactly what autostart_entry gives for the same
// executable.
TEST(Desktop, AutostartEntryIsWrittenUnderTheConfigDirectory) {
    testing::TempDir dir;
    const auto written = write_autostart_entry(dir.path() / "config", "/usr/bin/quillmere");
    ASSERT_TRUE(written) << written.error();
    const auto expected =
        dir.path() / "config" / "autostart" / (std::string(build_info::app_id) + ".desktop");
    EXPECT_EQ(*written, expected);
    EXPECT_EQ(testing::read_file(expected), autostart_entry("/usr/bin/quillmere"));
    // Nothing else is left behind in the autostart folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "config/autostart"),
                            std::filesystem::directory_iterator()),
              1);
}

// A regular file named config leaves no way to make the autostart folder under it. The result
// holds an error instead of a path, and the error message names autostart.
TEST(Desktop, AutostartEntryFailureIsReported) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "config", "a file where the folder should be");
    const auto written = write_autostart_entry(dir.path() / "config", "/usr/bin/quillmere");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("autostart"), std::string::npos) << written.error();
}

} // namespace
} // namespace quillmere::app::desktop
