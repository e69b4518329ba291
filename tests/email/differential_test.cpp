// Our parser against one nobody here wrote: Python's standard email package builds varied
// messages and says what it reads back from their bytes; every message goes through
// EmailProcessor::process into a fresh database and the stored rows must say the same. A body
// Python did not find is ours alone to make, and is not compared.
#include "email/processor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>

extern char** environ;

namespace quillmere::email {
namespace {

using nlohmann::json;
using testing::TempDir;

// Runs a program found on PATH and waits for it; a program still running after `limit` is
// killed. The exit status, or nothing when it could not start, was killed or crashed.
std::optional<int> run_program(const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

std::string text_or(const json& value, const std::string& fallback) {
    return value.is_null() ? fallback : value.get<std::string>();
}

TEST(Differential, AgreesWithPythonsEmailPackageOnEverythingItReads) {
    ASSERT_GE(sodium_init(), 0);
    TempDir generated;
    auto status = run_program(
        {"python3", QUILLMERE_EMAIL_TEST_DIR "/differential.py", generated.path().string()},
        std::chrono::seconds(120));
    ASSERT_EQ(status, std::optional<int>(0)) << "differential.py did not finish cleanly";
    json manifest = json::parse(testing::read_file(generated / "manifest.json"));
    ASSERT_TRUE(manifest.is_array());
    ASSERT_FALSE(manifest.empty());

    TempDir storage;
    auto opened = db::Database::open(storage / "quillmere.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db::Database& db = **opened;
    const std::string envelope_from = "envelope@sender.test";
    const std::vector<std::string> envelope_to = {"envelope@rcpt.test"};

    for (const json& python : manifest) {
        const std::string name = python.at("name");
        SCOPED_TRACE(name);
        std::string data = testing::read_file(generated / (name + ".eml"));
        auto processed = EmailProcessor::process(db, {envelope_from, envelope_to, data});
        ASSERT_TRUE(processed) << processed.error();
        auto found = db.get_email(processed->email_id);
        ASSERT_TRUE(found && *found);
        const db::Email& email = **found;

        EXPECT_EQ(email.subject, text_or(python.at("subject"), "(no subject)"));
        EXPECT_EQ(email.from_address, text_or(python.at("from_address"), envelope_from));
        EXPECT_EQ(email.from_name, text_or(python.at("from_name"), ""));
        EXPECT_EQ(json::parse(email.to_addresses),
                  python.at("to").is_null() ? json(envelope_to) : python.at("to"));
        EXPECT_EQ(json::parse(email.cc_addresses),
                  python.at("cc").is_null() ? json::array() : python.at("cc"));
        // The structured fields of the header map, each occurrence as Python unfolds and decodes
        // it.
        const json map = json::parse(email.headers_json);
        for (const auto& [field, values] : python.at("headers").items()) {
            SCOPED_TRACE(field);
            EXPECT_EQ(map.value(field, json()), values);
        }

        // Each body Python found must be ours byte for byte. The other one, where Python found
        // only one, is our own conversion, which Python cannot judge (text_test.cpp does): here
        // it need only be there.
        const json& text = python.at("text");
        const json& html = python.at("html");
        for (const auto& [found, stored, what] : {std::tuple{&text, &email.text_body, "text"},
                                                  std::tuple{&html, &email.html_body, "html"}}) {
            SCOPED_TRACE(what);
            if (!found->is_null())
                EXPECT_EQ(*stored, found->get<std::string>());
            else if (const json& other = found == &text ? html : text;
                     !other.is_null() && !other.get<std::string>().empty())
                EXPECT_FALSE(stored->empty()) << "no " << what << " body made from the other";
            else
                EXPECT_EQ(*stored, "");
        }

        auto attachments = db.list_attachments(processed->email_id);
        ASSERT_TRUE(attachments);
        const json& expected = python.at("attachments");
        EXPECT_EQ(email.has_attachments, !expected.empty());
        ASSERT_EQ(attachments->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const db::AttachmentMeta& row = (*attachments)[i];
            SCOPED_TRACE(row.filename);
            EXPECT_EQ(row.filename, expected[i].at("filename").get<std::string>());
            EXPECT_EQ(row.content_type, expected[i].at("content_type").get<std::string>());
            EXPECT_EQ(row.size_bytes, expected[i].at("size").get<std::int64_t>());
            auto content = db.get_attachment_content(row.id);
            ASSERT_TRUE(content && *content);
            EXPECT_EQ(sha256_hex(**content), expected[i].at("sha256").get<std::string>());
        }
    }
}

} // namespace
} // namespace quillmere::email
