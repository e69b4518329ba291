// The capture path on real mail that nobody here wrote: the 47 messages of Python's own e-mail
// test suite, read from the installed package, each stored through EmailProcessor::process and
// its text compared with the plain-text body Python's parser finds.
#include "email/processor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace quillmere::email {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr const char* corpus_dir = "/usr/lib/python3.11/test/test_email/data";

// Line endings, indentation and blank lines differ between any two readers of one text; what
// must agree is the words in their order.
std::string words_of(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

TEST(PythonCorpus, StoresEveryMessageWithTheTextPythonReads) {
    ASSERT_TRUE(std::filesystem::is_directory(corpus_dir))
        << "install libpython3.11-testsuite (scripts/bootstrap does)";
    TempDir work;
    std::string manifest = (work / "python.json").string();
    std::string command = std::string("python3 " QUILLMERE_EMAIL_TEST_DIR "/python_corpus.py ") +
                          corpus_dir + " " + manifest;
    ASSERT_EQ(std::system(command.c_str()), 0);
    json python = json::parse(testing::read_file(work / "python.json"));
    ASSERT_EQ(python.size(), 47u);

    // Where the two read a message differently on purpose, and why. Every other message with a
    // plain-text body in Python's reading must show the same words.
    const std::map<std::string, std::string> deliberate = {
    };

    auto opened = db::Database::open(work / "quillmere.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db::Database& db = **opened;
    for (const json& entry : python) {
        const std::string name = entry.at("name");
        SCOPED_TRACE(name);
        std::string data = testing::read_file(std::filesystem::path(corpus_dir) / name);
        auto processed = EmailProcessor::process(db, {"envelope@sender.test", {"rcpt@test"}, data});
        ASSERT_TRUE(processed) << processed.error();
        auto stored = db.get_email(processed->email_id);
        ASSERT_TRUE(stored && *stored);
        if (entry.at("text").is_null() || deliberate.contains(name))
            continue;
        EXPECT_EQ(words_of((*stored)->text_body), words_of(entry.at("text").get<std::string>()));
    }
}

} // namespace
} // namespace quillmere::email
