// Update component tests against a release server of our own on 127.0.0.1 over HTTPS (a Python
// script with a certificate from a CA made here), with packages signed by the minisign tool.
#include "update/update.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/update_keys.hpp"
#include "util/build_info.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

namespace quillmere::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quillmere::testing::ChildProcess;
using quillmere::testing::read_file;
using quillmere::testing::TempDir;
using quillmere::testing::write_file;

// The program each test starts from: a shell script that prints its version only when `--version`
// is its first argument and otherwise exits quietly. Every refused update is checked against these
// exact bytes, and against the output "Quillmere 1.0.2".
const std::string old_program = "#!/bin/sh\n"
                                "[ \"$1\" = --version ] && echo \"Quillmere 1.0.2\"\n"
                                "exit 0\n";

// The new release: reports its version for --version anywhere in its arguments, its process id,
// and whether it inherited descriptor 7. Padded so that it arrives in many chunks.
std::string new_program() {
    // Prints one version line for each `--version` among its arguments, then "pid N", then whether
    // descriptor 7 is open. RestartRunsTheInstalledProgram reads these lines to tell that the same
    // process went on running this script with its arguments kept.
    std::string text =
        "#!/bin/sh\n"
        "for a in \"$@\"; do [ \"$a\" = --version ] && echo \"Quillmere 1.0.3\"; done\n"
        "echo \"pid $$\"\n"
        "if [ -e /proc/$$/fd/7 ]; then echo \"fd 7 inherited\"; else echo \"fd 7 "
        "closed\"; fi\n"
        "exit 0\n";
    // 2000 lines of 66 bytes add about 132 000 bytes. That is far past the 1000-byte limit in
    // SizeAndTimeAreBounded, and large enough that the download reports progress at least twice.
    for (int i = 0; i < 2000; ++i)
        text += "# padding padding padding padding padding padding padding padding\n";
    return text;
}

std::string base64(std::string_view bytes) {
    // libsodium's encoded length counts a terminating NUL, so the buffer is one byte longer than
    // the base64 text. The text uses the standard alphabet with `=` padding.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL that sodium_bin2base64 wrote, so only the base64 characters remain.
    out.resize(out.size() - 1);
    return out;
}

std::string second_line(const std::string& text) {
    // For minisign's files, the second line is the payload: the base64 key in a .pub file and the
    // signature in a .minisig file. If the text has no newline, npos + 1 wraps to 0 and the first
    // line is returned.
    auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Output of a shell command, or a test failure.
std::string shell(const std::string& command) {
    std::string output;
    // popen runs the command through /bin/sh and captures only standard output. Callers append
    // `2>&1` so that error text also shows up in a failure message.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    // Reads until end of file, so the command has finished writing before pclose waits for it.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = ::pclose(pipe);
    // A nonzero exit is reported as a test failure but does not stop the caller. The output is
    // still returned, so the failure message can show it.
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
}

// A minisign key pair made for the tests: `secret` is the path to the unencrypted secret key, and
// `key_line()` is the base64 public key in the form Config.public_key takes.
struct KeyPair {
    fs::path secret;
    std::string public_file; // the .pub file's text
    std::string key_line() const { return second_line(public_file); }
};

// Drives one coroutine to completion on a fresh io_context and returns its value. An exception
// from the coroutine is rethrown inside the completion handler, so it leaves ctx.run() and fails
// the test instead of being lost. The handler takes the value as `T`, so `T` must be
// default-constructible, because co_spawn passes a default value alongside an exception.
template <typename T> T run(asio::awaitable<T> task) {
    asio::io_context ctx;
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr error, T value) {
        if (error)
            std::rethrow_exception(error);
        result = std::move(value);
    });
    ctx.run();
    // This is reached only after the handler stored a value. On error the rethrow has already left
    // run().
    return std::move(*result);
}

// Lists only the directory's direct entries by file name. The install tests use it to prove that
// no temporary or backup file is left next to the program.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Suite-wide state lives in static members and is built once: the certificates, the two key pairs
// and the running release server. Each test gets its own `install_` directory, holding a fresh
// copy of the old program, because gtest constructs the fixture anew for every test.
class Update : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // libsodium must be initialised before base64() or any other sodium call is used.
        ASSERT_GE(sodium_init(), 0);
        shared_ = std::make_unique<TempDir>();
        const fs::path& dir = shared_->path();
        fs::create_directories(dir / "www");
        shell(fmt::format(
            "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=Test-CA -keyout ca.key -out ca.pem 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem 2>&1",
            dir.string()));
        // `release_` is the key that config_for() trusts. `other_` is a valid minisign key that
        // the update code was never given, for the wrong-signer cases.
        release_ = make_key("release");
        other_ = make_key("other");
        // The server is given the web root and the certificate pair. The test reads its ports from
        // its standard output, one per line: HTTPS first, then plain HTTP.
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(QUILLMERE_UPDATE_TEST_DIR) + "/release_server.py",
            (dir / "www").string(), (dir / "server.pem").string(), (dir / "server.key").string()});
        auto line = server_->read_line();
        ASSERT_TRUE(line) << "the release server did not start";
        // std::stoi throws on text that is not a number, which also ends the suite setup.
        port_ = std::stoi(*line);
        auto plain = server_->read_line();
        ASSERT_TRUE(plain) << "the release server did not say its plain port";
        plain_port_ = std::stoi(*plain);
    }

    static void TearDownTestSuite() {
        // The server is released before the temporary directory that it serves from and logs into.
        server_.reset();
        shared_.reset();
    }

    static KeyPair make_key(const std::string& name) {
        const fs::path& dir = shared_->path();
        // `-W` makes minisign write the secret key without a password, so signing runs without
        // prompting. `-p` and `-s` name the public and secret key files inside the shared
        // directory.
        shell(fmt::format("cd {} && minisign -G -W -p {}.pub -s {}.key 2>&1", dir.string(), name,
                          name));
        return KeyPair{dir / (name + ".key"), read_file(dir / (name + ".pub"))};
    }

    // Signs `file` with minisign and returns the .minisig file's text; "ED" is the pre-hashed
    // algorithm, "Ed" the legacy one; `comment` is the trusted comment.
    static std::string sign(const fs::path& file, const KeyPair& key, std::string_view algorithm,
                            std::string_view comment = "release of the tests") {
        // minisign appends nothing by itself here: `-x` names the output file explicitly, and it
        // is read back right after.
        fs::path signature = file.string() + ".minisig";
        // `-l` selects minisign's legacy mode. An empty string leaves the default pre-hashed mode.
        // The trusted comment sits inside single quotes for the shell, so it must not itself
        // contain a single quote.
        shell(fmt::format("minisign -S {} -s {} -m {} -x {} -t '{}' 2>&1",
                          algorithm == "Ed" ? "-l" : "", key.secret.string(), file.string(),
                          signature.string(), comment));
        std::string text = read_file(signature);
        // The signature line starts with the algorithm's two bytes in base64.
        EXPECT_TRUE(second_line(text).starts_with(algorithm == "Ed" ? "RW" : "RU")) << text;
        return text;
    }

    // A folder of its own on the server for one case.
    std::string new_folder() {
        // `folders_` counts across the whole suite. Every case therefore gets a directory no
        // earlier case touched, and the requests log can be searched by folder name without
        // matching another case's requests.
        std::string folder = fmt::format("case{}", ++folders_);
        fs::create_directories(shared_->path() / "www" / folder / "releases");
        return folder;
    }

    // Maps a server-relative path to the file the server serves for it.
    static fs::path served(const std::string& relative) {
        return shared_->path() / "www" / relative;
    }
    // The HTTPS address of the same relative path, which is the only scheme the update code
    // accepts.
    static std::string url(const std::string& relative) {
        return fmt::format("https://127.0.0.1:{}/{}", port_, relative);
    }

    // Publishes `package` as version `version` in `folder`, signed with `key` as a release is
    // (unless `comment` gives another trusted comment); returns the manifest's path on the server.
    std::string publish(const std::string& folder, const std::string& version,
                        const std::string& package, const KeyPair& key,
                        std::string_view algorithm = "ED", const std::string& download = "",
                        std::string comment = "") {
        // The package is always written to `folder/app`, even when `download` points elsewhere.
        // Prefixes such as `nolength/` or `hold/` change how the server serves that same file,
        // while a name such as `absent` points to a file that does not exist.
        write_file(served(folder + "/app"), package);
        // By default the signed comment names the version and the last path component of the
        // download. For example, "nolength/case4/app" gives "version:1.0.3 file:app", and
        // "case7/absent" gives "file:absent", so the signature still matches what the manifest
        // names.
        if (comment.empty())
            comment =
                fmt::format("version:{} file:{}", version,
                            download.empty() ? "app" : download.substr(download.rfind('/') + 1));
        std::string signature = sign(served(folder + "/app"), key, algorithm, comment);
        // The manifest carries the whole .minisig text in base64. Its JSON contains line breaks
        // between tokens, which JSON permits. The URL is either the package's own location or the
        // given download path.
        write_file(served(folder + "/releases/update.json"),
                   fmt::format(R"({{"version": "{}", "notes": "Fixes", "pub_date":
                       "2026-12-01T10:00:00Z", "platforms": {{"linux-x86_64": {{"url": "{}",
                       "signature": "{}"}}}}}})",
                               version, url(download.empty() ? folder + "/app" : download),
                               base64(signature)));
        return folder + "/releases/update.json";
    }

    // A configuration that trusts only the `release_` key and the test CA, claims to be running
    // 1.0.2 on linux-x86_64, and installs into this test's own program file.
    Config config_for(const std::string& manifest) const {
        Config config;
        config.endpoint = url(manifest);
        config.public_key = release_.key_line();
        config.current_version = "1.0.2";
        config.platform = "linux-x86_64";
        config.ca_file = shared_->path() / "ca.pem";
        config.target = program();
        return config;
    }

    // Each test's program lives in its own temporary directory, so no test's install can touch
    // another's.
    fs::path program() const { return install_ / "quillmere"; }

    void SetUp() override { install_old_program(); }

    // The default mode is 0755. Tests pass other modes to check what the new file's mode becomes.
    void install_old_program(fs::perms mode = fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec) {
        write_file(program(), old_program);
        // The mode is set explicitly after writing, so the requested bits, setuid and setgid
        // included, hold even when the file already existed from an earlier case.
        fs::permissions(program(), mode);
    }

    // Shared by every test in the suite and reset in TearDownTestSuite. Files under it outlive
    // single tests, including the requests log.
    static inline std::unique_ptr<TempDir> shared_;
    static inline std::unique_ptr<ChildProcess> server_;
    static inline int port_ = 0;
    static inline int plain_port_ = 0; // the same files over plain HTTP
    // Made once per suite, so every signature in the suite comes from one of these two keys.
    static inline KeyPair release_, other_;
    static inline int folders_ = 0;
    // A non-static member, so each test gets a new empty install directory, which TempDir removes.
    TempDir install_;
};

TEST(UpdateVersions, SemanticVersionOrder) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    // Each case is checked in one direction only: whether `offered` is newer than `running`. Equal
    // versions are never newer, and build metadata after `+` takes no part in the order.
    const Case cases[] = {
        {"1.0.3", "1.0.2", true},
        {"1.0.2", "1.0.2", false},
        {"1.0.1", "1.0.2", false},
        {"1.0.10", "1.0.9", true}, // numbers, not text
        {"2.0.0", "1.99.99", true},
        {"1.1.0", "1.0.99", true},
        {"1.0.2-rc.1", "1.0.2", false}, // a pre-release comes before its release
        {"1.0.2", "1.0.2-rc.1", true},
        {"1.0.3-alpha", "1.0.2", true},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true}, // text ranks above numbers
        {"1.0.0-alpha.10", "1.0.0-alpha.2", true},   // numeric identifiers compare as numbers
        {"1.0.0-rc.1", "1.0.0-beta.11", true},
        {"1.0.2+build.7", "1.0.2", false}, // build metadata is ignored
        {"1.0.3+build.1", "1.0.2+build.9", true},
        {"18446744073709551615.0.0", "1.0.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.offered, c.running));
        auto result = is_newer(c.offered, c.running);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.newer);
    }

    // Each entry is refused with an error that quotes the text exactly as given, whitespace and
    // empty string included. Cases include a missing part, an extra part, a prefix, leading zeros,
    // an empty pre-release or build part, an empty identifier, a non-numeric part, overflow, and a
    // character outside the allowed set.
    const char* invalid[] = {
        "1.0",      "1.0.2.3", "v1.0.3",     "01.0.3", "1.0.3-",
        "1.0.3-01", "1.0.3+",  "1.0.3-a..b", "1.0.x",  "18446744073709551616.0.0",
        "",         " 1.0.3",  "1.0.3-a_b"};
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        auto result = is_newer(text, "1.0.2");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format("Not a semantic version: \"{}\"", text));
    }
}

TEST_F(Update, SignatureVerification) {
    const std::string data = "the package's bytes\n";
    fs::path file = shared_->path() / "signed-data";
    write_file(file, data);
    // One pre-hashed and one legacy signature by the trusted key, and one by the other key, all
    // over the same bytes.
    const std::string prehashed = sign(file, release_, "ED");
    const std::string legacy = sign(file, release_, "Ed");
    const std::string by_other = sign(file, other_, "ED");
    std::string altered_comment = prehashed;
    // Replaces "release", 7 characters, with "REMOVED", also 7, so the file keeps its layout. Only
    // the trusted comment changes, which the global signature covers: the signature over the data
    // still holds, but the comment check must fail.
    altered_comment.replace(altered_comment.find("release of the tests"), 7, "REMOVED");

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        const char* error; // nullptr: verifies
    };
    // verify_signature accepts the signature either as the .minisig text or as that text in
    // base64, and the key either as its key line or as the whole .pub file in base64. On success
    // it returns the trusted comment, which the loop compares.
    const Case cases[] = {
        {"pre-hashed, signature in base64", data, base64(prehashed), release_.key_line(), nullptr},
        {"legacy, signature in base64", data, base64(legacy), release_.key_line(), nullptr},
        {"signature file as text", data, prehashed, release_.key_line(), nullptr},
        {"key as the whole .pub file in base64", data, base64(prehashed),
         base64(release_.public_file), nullptr},
        {"signed with another key", data, base64(by_other), release_.key_line(),
         "The update was signed with key"},
        {"tampered data, pre-hashed", data + "x", base64(prehashed), release_.key_line(),
         "The update's signature does not match the package"},
        {"tampered data, legacy", "The package's bytes\n", base64(legacy), release_.key_line(),
         "The update's signature does not match the package"},
        {"trusted comment altered", data, base64(altered_comment), release_.key_line(),
         "The update signature's trusted comment does not verify"},
        {"signature not minisign", data, base64("hello"), release_.key_line(),
         "The update signature is not a minisign signature"},
        {"empty signature", data, "", release_.key_line(),
         "The update signature is not a minisign signature"},
        {"key not minisign", data, base64(prehashed),
         "c2hvcnQ=", "The update key is not a minisign public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_signature(c.data, c.signature, c.key);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, "release of the tests"); // the comment, now vouched for
        } else {
            ASSERT_FALSE(result);
            // Only the start of each error is fixed, so messages may carry details such as key ids
            // after it.
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        }
    }
    // The error names both key ids as minisign prints them.
    auto refused = verify_signature(data, by_other, release_.key_line());
    ASSERT_FALSE(refused);
    // The key file's comment line spells the id the way minisign does, leading zeros dropped.
    const auto id_at = release_.public_file.find("public key ") + 11;
    std::string release_id =
        release_.public_file.substr(id_at, release_.public_file.find('\n', id_at) - id_at);
    ASSERT_FALSE(release_id.empty());
    EXPECT_NE(refused.error().find(release_id), std::string::npos) << refused.error();
}

TEST_F(Update, CheckAndItsFailures) {
    const std::string folder = new_folder();
    // A fixed package. signed_as() re-signs it under each trusted comment it is called with.
    write_file(served(folder + "/app"), "package");
    // Signed as version `version` of the file "app".
    auto signed_as = [&](std::string_view version) {
        return base64(sign(served(folder + "/app"), release_, "ED",
                           fmt::format("version:{} file:app", version)));
    };
    // The 1.0.3 signature, reused by the cases that write their own JSON around `entry`.
    const std::string signature = signed_as("1.0.3");
    const std::string entry =
        fmt::format(R"({{"url": "{}", "signature": "{}"}})", url(folder + "/app"), signature);
    // A manifest in the `platforms` form, whose signed comment always agrees with its version.
    // Cases built with it therefore fail or pass on the version alone.
    auto manifest = [&](std::string_view version) {
        return fmt::format(R"({{"version": "{}", "platforms": {{"linux-x86_64": {{"url": "{}", )"
                           R"("signature": "{}"}}}}}})",
                           version, url(folder + "/app"), signed_as(version));
    };

    struct Case {
        const char* name;
        std::string endpoint; // path on the server
        std::string manifest; // served at endpoint when not empty
        bool trust_test_ca;
        std::optional<std::string> offered;
        const char* error; // nullptr: no failure
    };
    const std::string at = folder + "/releases/";
    // Cases that offer an update must name that version, while equal, older and same-release
    // pre-release versions give no update and no error. Paths under `status/` expect the server's
    // answer to carry the status in the path. A 204 counts as no update, while 404 and 500 are
    // errors.
    const Case cases[] = {
        {"newer release", at + "a.json", manifest("1.0.3"), true, "1.0.3", nullptr},
        {"newer pre-release", at + "b.json", manifest("1.0.3-beta.1"), true, "1.0.3-beta.1",
         nullptr},
        {"single platform at top level", at + "c.json",
         fmt::format(R"({{"version": "1.1.0", "url": "{}", "signature": "{}"}})",
                     url(folder + "/app"), signed_as("1.1.0")),
         true, "1.1.0", nullptr},
        {"same version", at + "d.json", manifest("1.0.2"), true, std::nullopt, nullptr},
        {"older version", at + "e.json", manifest("1.0.1"), true, std::nullopt, nullptr},
        {"pre-release of the running version", at + "f.json", manifest("1.0.2-rc.1"), true,
         std::nullopt, nullptr},
        {"same version with build metadata", at + "g.json", manifest("1.0.2+build.5"), true,
         std::nullopt, nullptr},
        {"204 No Content", "status/204/releases/update.json", "", true, std::nullopt, nullptr},
        {"404", "status/404/releases/update.json", "", true, std::nullopt,
         "The update server answered with status 404"},
        {"500", "status/500/releases/update.json", "", true, std::nullopt,
         "The update server answered with status 500"},
        {"not JSON", at + "h.json", "<html>Releases</html>", true, std::nullopt,
         "The update manifest is not a JSON object"},
        {"JSON but no object", at + "i.json", R"(["1.0.3"])", true, std::nullopt,
         "The update manifest is not a JSON object"},
        {"no version", at + "j.json",
         fmt::format(R"({{"platforms": {{"linux-x86_64": {}}}}})", entry), true, std::nullopt,
         "The update manifest has no version"},
        {"version not semantic", at + "k.json", manifest("latest"), true, std::nullopt,
         "Not a semantic version: \"latest\""},
        {"no entry for this platform", at + "l.json",
         fmt::format(R"({{"version": "1.0.3", "platforms": {{"darwin-aarch64": {}}}}})", entry),
         true, std::nullopt, "The update manifest has no entry for platform linux-x86_64"},
        {"no platforms at all", at + "m.json", R"({"version": "1.0.3"})", true, std::nullopt,
         "The update manifest has no platforms"},
        {"entry without signature", at + "n.json",
         fmt::format(R"({{"version": "1.0.3", "platforms": {{"linux-x86_64": {{"url": "{}"}}}}}})",
                     url(folder + "/app")),
         true, std::nullopt, "The update manifest has no signature for platform linux-x86_64"},
        {"entry without url", at + "o.json",
         fmt::format(
             R"({{"version": "1.0.3", "platforms": {{"linux-x86_64": {{"signature": "{}"}}}}}})",
             signature),
         true, std::nullopt, "The update manifest has no url for platform linux-x86_64"},
        {"server certificate not trusted", at + "a.json", "", false, std::nullopt,
         "Could not reach "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty manifest field writes nothing, so the endpoint keeps whatever the server
        // already has for it.
        if (!c.manifest.empty())
            write_file(served(c.endpoint), c.manifest);
        Config config = config_for(c.endpoint);
        if (!c.trust_test_ca)
            config.ca_file.clear();
        auto checked = run(check_for_update(config));
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
        } else {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, c.offered);
        }
        // Cases that found an update would install it here. Installing is checked in its own test,
        // with a program that tells the versions apart.
        if (c.offered)
            continue; // installing is tested below
        // Installing checks again and reports the same outcome; the program stays as it was.
        int progress_calls = 0;
        // download_and_install starts with the same check. It must stop there with the same error
        // or "No update available", before any download, so progress is never reported and the
        // program file is unchanged.
        auto installed = run(download_and_install(config, [&](int) { ++progress_calls; }));
        ASSERT_FALSE(installed);
        if (c.error)
            EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
        else
            EXPECT_EQ(installed.error(), "No update available");
        EXPECT_EQ(progress_calls, 0);
        EXPECT_EQ(read_file(program()), old_program);
    }
}

TEST_F(Update, InstallReplacesTheProgram) {
    const auto usual = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec; // 0755
    struct Case {
        const char* name;
        std::string_view algorithm;
        bool send_length;
        bool report_fails; // the progress callback throws
        fs::perms old_mode;
    };
    // Covers both signature modes, a download whose length the server does not send, a progress
    // callback that throws, and old files with unusual modes. Every case must still end with the
    // new program installed at 0755.
    const Case cases[] = {
        {"pre-hashed signature, length sent", "ED", true, false, usual},
        {"legacy signature, length sent", "Ed", true, false, usual},
        {"no length sent", "ED", false, false, usual},
        {"progress report fails", "ED", true, true, usual},
        // Set-user-ID, set-group-ID and group write on the old file do not pass to the new one.
        {"old program setuid and setgid", "ED", true, false,
         usual | fs::perms::set_uid | fs::perms::set_gid | fs::perms::group_write},
        {"old program owner-only", "ED", true, false, fs::perms::owner_all},
    };
    const std::string package = new_program();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The install directory persists across cases within this test, so the old program is put
        // back, with this case's mode, before each install.
        install_old_program(c.old_mode);
        // `perms::mask` keeps the setuid, setgid and sticky bits, so this confirms that those bits
        // were really set before the install.
        ASSERT_EQ(fs::status(program()).permissions() & fs::perms::mask, c.old_mode);
        const std::string folder = new_folder();
        // For "no length sent", the download goes through the server's `nolength/` path. Its last
        // component is still "app", so the signed comment's file name matches.
        auto manifest = publish(folder, "1.0.3", package, release_, c.algorithm,
                                c.send_length ? "" : "nolength/" + folder + "/app");
        std::vector<int> progress;
        auto installed = run(download_and_install(config_for(manifest), [&](int percent) {
            progress.push_back(percent);
            // The throw happens after the percentage is recorded. The install must still succeed,
            // so an exception from the callback cannot abort or half-finish the replacement.
            if (c.report_fails)
                throw std::runtime_error("the page is gone");
        }));
        ASSERT_TRUE(installed) << installed.error();

        EXPECT_EQ(read_file(program()), package);
        // "Quillmere 1.0.3\n" is 16 characters. The script's pid and descriptor lines come after
        // it and vary.
        EXPECT_EQ(shell(program().string() + " --version").substr(0, 16), "Quillmere 1.0.3\n");
        // Nothing is left beside the program.
        EXPECT_EQ(names_in(install_.path()), std::set<std::string>{"quillmere"});
        // Always 0755, whatever the old file's mode.
        EXPECT_EQ(fs::status(program()).permissions() & fs::perms::mask, usual);

        // Without a length there is no percentage to report, so the callback is never called.
        if (!c.send_length) {
            EXPECT_TRUE(progress.empty());
            continue;
        }
        // Whole percentages, chunk by chunk, never above 100 and never falling, ending at 100.
        ASSERT_GE(progress.size(), 2u);
        // Percentages must be in non-decreasing order, and the first one must come before the
        // download completes.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_GE(progress.front(), 0);
        EXPECT_LT(progress.front(), 100);
        EXPECT_EQ(progress.back(), 100);
    }
    // The manifest was asked for as JSON and the package as an octet stream.
    std::string log = read_file(served("requests.log"));
    EXPECT_NE(log.find("/releases/update.json application/json\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/app application/octet-stream\n"), std::string::npos) << log;
}

TEST_F(Update, RefusedUpdateLeavesTheProgramIntact) {
    const std::string package = new_program();
    struct Case {
        const char* name;
        const KeyPair* key;
        bool tamper;          // the served package differs from the signed one
        bool missing_package; // the manifest names a package that is not there
        bool lock_directory;  // the program's directory cannot be written
        const char* error;
    };
    // Each case fails at a different step: the signer's key, the match between signature and
    // bytes, the download itself, and writing beside the program. The old program must survive
    // every one of them, byte for byte and still runnable.
    const Case cases[] = {
        {"signed with another key", &other_, false, false, false, "The update was signed with key"},
        {"tampered package", &release_, true, false, false,
         "The update's signature does not match the package"},
        {"package not found", &release_, false, true, false,
         "The update download failed with status 404"},
        {"directory not writable", &release_, false, false, true, "Cannot write the update into "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = new_folder();
        // For a missing package the manifest points at `folder/absent`, and the signed comment
        // names "absent". The signature check would pass, so the only failure left is the server's
        // 404.
        auto manifest = publish(folder, "1.0.3", package, *c.key, "ED",
                                c.missing_package ? folder + "/absent" : "");
        // Replaced after signing, so the manifest's signature covers bytes the server no longer
        // serves.
        if (c.tamper)
            write_file(served(folder + "/app"), package + "echo injected\n");
        // root may write anywhere, so an immutable directory stands in for a read-only one.
        const bool root = ::geteuid() == 0;
        if (c.lock_directory)
            shell(root ? "chattr +i " + install_.path().string()
                       : "chmod 0555 " + install_.path().string());
        auto installed = run(download_and_install(config_for(manifest), [](int) {}));
        // The directory is unlocked before the assertions. A failing ASSERT returns from the test
        // at once, and a still-locked directory would keep TempDir from removing it.
        if (c.lock_directory)
            shell(root ? "chattr -i " + install_.path().string()
                       : "chmod 0755 " + install_.path().string());

        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
        EXPECT_EQ(read_file(program()), old_program);
        EXPECT_EQ(names_in(install_.path()), std::set<std::string>{"quillmere"});
        // Running the old program proves that it still works, not merely that its bytes are
        // unchanged.
        EXPECT_EQ(shell(program().string() + " --version"), "Quillmere 1.0.2\n");
    }
}

// The manifest is not signed, so only the signed comment may say which version a package is: a
// validly signed old package offered as a newer version, or any disagreement between the comment
// and the manifest, is refused before the package is fetched, and the program stays as it was.
TEST_F(Update, RollbackIsRefused) {
    const std::string package = new_program();
    struct Case {
        const char* name;
        std::string offered; // the manifest's version
        std::string comment; // the signed comment
        const char* error;   // nullptr: no update at all
    };
    // Each refusal quotes both the signed version or file and what the manifest offers. The last
    // case signs an old version truthfully, which is not an error but simply no update.
    const Case cases[] = {
        {"old release passed off as a new one", "99.0.0", "version:0.9.0 file:app",
         "The update is signed as version 0.9.0, but the manifest offers version 99.0.0"},
        {"the running version passed off as the next", "1.0.3", "version:1.0.2 file:app",
         "The update is signed as version 1.0.2, but the manifest offers version 1.0.3"},
        {"comment names a later version", "1.0.3", "version:1.0.4 file:app",
         "The update is signed as version 1.0.4, but the manifest offers version 1.0.3"},
        {"comment names another file", "1.0.3", "version:1.0.3 file:quillmere-linux-aarch64",
         "The update is signed for file quillmere-linux-aarch64, but the manifest offers https://"},
        {"comment names no release", "1.0.3", "release of the tests",
         "The update signature's trusted comment does not name the release"},
        {"comment names two versions", "1.0.3", "version:1.0.3 file:app version:0.9.0",
         "The update signature's trusted comment does not name the release"},
        {"old release signed as such", "0.9.0", "version:0.9.0 file:app", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_old_program();
        const std::string folder = new_folder();
        // The package is signed with the case's own comment instead of the one publish() would
        // derive from the version.
        const auto manifest = publish(folder, c.offered, package, release_, "ED", "", c.comment);
        // Both entry points must reach the same verdict. The checks compare prefixes of both
        // errors against the same expected text.
        auto checked = run(check_for_update(config_for(manifest)));
        auto installed = run(download_and_install(config_for(manifest), [](int) {}));
        ASSERT_FALSE(installed);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
            EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
        } else {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, std::nullopt);
            EXPECT_EQ(installed.error(), "No update available");
        }
        EXPECT_EQ(read_file(program()), old_program);
        EXPECT_EQ(names_in(install_.path()), std::set<std::string>{"quillmere"});
        // Refused on the manifest and the signature alone: the package was never asked for.
        EXPECT_EQ(read_file(served("requests.log")).find("/" + folder + "/app "),
                  std::string::npos);
    }
}

TEST(UpdateComment, NamesTheRelease) {
    struct Case {
        const char* comment;
        const char* version; // nullptr: refused
        const char* file;
    };
    // The comment is split on spaces and tabs, and the words may come in any order. Each of
    // `version:` and `file:` must appear exactly once, with a non-empty value, in that exact lower
    // case, and the version must be semantic. Other words, such as minisign's own timestamp and
    // hashed markers, are ignored.
    const Case cases[] = {
        {"version:1.0.3 file:quillmere-1.0.3-linux-x86_64", "1.0.3",
         "quillmere-1.0.3-linux-x86_64"},
        {"file:app version:1.0.3-rc.1", "1.0.3-rc.1", "app"},
        // minisign's own words beside ours, with its tabs.
        {"timestamp:1765000000\tfile:app\thashed\tversion:2.0.0", "2.0.0", "app"},
        {"  version:1.0.3   file:app  ", "1.0.3", "app"},
        {"version:1.0.3", nullptr, nullptr},
        {"file:app", nullptr, nullptr},
        {"version:1.0.3 file:", nullptr, nullptr},
        {"version: file:app", nullptr, nullptr},
        {"version:v1.0.3 file:app", nullptr, nullptr},
        {"version:1.0.3 file:app file:other", nullptr, nullptr},
        {"Version:1.0.3 file:app", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        auto parsed = parse_release_comment(c.comment);
        if (!c.version) {
            ASSERT_FALSE(parsed);
            // Every refusal has the same wording, which quotes the whole comment as given.
            EXPECT_EQ(parsed.error(), fmt::format("The update signature's trusted comment does not "
                                                  "name the release (\"version:X file:NAME\"): "
                                                  "\"{}\"",
                                                  c.comment));
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->version, c.version);
        EXPECT_EQ(parsed->file, c.file);
    }
}

// Manifests and packages past their size are refused, also when no length is announced, and a
// download that does not finish in its time ends; the program stays as it was.
TEST_F(Update, SizeAndTimeAreBounded) {
    const std::string package = new_program();
    struct Case {
        const char* name;
        std::string download; // "": the package with its length
        std::size_t max_manifest_bytes;
        std::size_t max_package_bytes;
        std::chrono::seconds package_time;
        const char* error;
    };
    // 1 << 20 is 1 048 576 bytes, a limit no part of these cases reaches. The manifest holds a
    // base64 signature, so it is well over 200 bytes. The package is about 132 000 bytes, far over
    // 1000, whether or not the server announces its length.
    const Case cases[] = {
        {"manifest too large", "", 200, 1 << 20, std::chrono::seconds(60),
         "The update manifest is larger than 200 bytes"},
        {"package too large, length announced", "", 1 << 20, 1000, std::chrono::seconds(60),
         "The update package is larger than 1000 bytes"},
        {"package too large, no length", "nolength/", 1 << 20, 1000, std::chrono::seconds(60),
         "The update package is larger than 1000 bytes"},
        // The server holds the package back for 10 s; the download gives up after 1.
        {"download past its time", "hold/", 1 << 20, 1 << 20, std::chrono::seconds(1),
         "Could not reach "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_old_program();
        const std::string folder = new_folder();
        // A non-empty `download` is a server prefix put in front of this case's package path. With
        // `nolength/` the length is not sent, so the limit must be enforced while reading; with
        // `hold/` the answer is delayed.
        const auto manifest = publish(folder, "1.0.3", package, release_, "ED",
                                      c.download.empty() ? "" : c.download + folder + "/app");
        Config config = config_for(manifest);
        // Only the three limits under test are changed. Everything else keeps the values
        // config_for() set.
        config.max_manifest_bytes = c.max_manifest_bytes;
        config.max_package_bytes = c.max_package_bytes;
        config.package_time = c.package_time;
        auto installed = run(download_and_install(config, [](int) {}));
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
        EXPECT_EQ(read_file(program()), old_program);
        EXPECT_EQ(names_in(install_.path()), std::set<std::string>{"quillmere"});
    }
}

TEST_F(Update, MissingProgramIsReported) {
    const std::string folder = new_folder();
    auto manifest = publish(folder, "1.0.3", new_program(), release_);
    Config config = config_for(manifest);
    // The target was never created. The install must report this instead of writing a new file
    // there, which the last line checks.
    config.target = install_.path() / "absent";
    auto installed = run(download_and_install(config, [](int) {}));
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Cannot find the installed program "))
        << installed.error();
    EXPECT_FALSE(fs::exists(config.target));
}

// The request waits on the server until a coroutine on the same single-threaded executor has run,
// so the check completes only if it does not occupy that thread.
TEST_F(Update, CheckLeavesTheExecutorFree) {
    const std::string folder = new_folder();
    auto manifest = publish(folder, "1.0.3", "package", release_);
    // A concurrency hint of 1 for a single-threaded context. ctx.run() is called on one thread
    // only, so each coroutine runs only while the other is suspended.
    asio::io_context ctx(1);
    std::optional<std::expected<std::optional<std::string>, std::string>> checked;
    // With the `hold/` prefix, the server keeps the manifest request waiting. The completion
    // handler ignores the exception pointer, so the assertions below judge only the result.
    asio::co_spawn(ctx, check_for_update(config_for("hold/" + manifest)),
                   [&](std::exception_ptr, auto result) { checked = std::move(result); });
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // After 50 ms, this coroutine creates the `.go` file the held request waits for. If
            // the check kept the thread busy instead of suspending, this coroutine would not run
            // until the check finished, and the check could not finish.
            asio::steady_timer timer(ctx, std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            write_file(served(manifest + ".go"), "");
        },
        asio::detached);
    ctx.run();
    ASSERT_TRUE(checked);
    ASSERT_TRUE(*checked) << checked->error();
    EXPECT_EQ(**checked, "1.0.3");
}

TEST_F(Update, RestartRunsTheInstalledProgram) {
    const std::string folder = new_folder();
    auto manifest = publish(folder, "1.0.3", new_program(), release_);
    Config config = config_for(manifest);
    // The helper runs with `--version` as its argument and takes its configuration from these
    // variables, pointing at this test's manifest, key, CA and program.
    ChildProcess helper(
        {testing::built_program("update_restart_helper"), "--version"},
        {"HELPER_ENDPOINT=" + config.endpoint, "HELPER_PUBLIC_KEY=" + config.public_key,
         "HELPER_CA_FILE=" + config.ca_file.string(), "HELPER_TARGET=" + program().string()});
    std::vector<std::string> lines;
    // Reads every line until the helper's output closes, which happens only when the program it
    // started has exited.
    while (auto line = helper.read_line())
        lines.push_back(*line);
    EXPECT_EQ(helper.wait(), 0) << helper.error_output();
    // Four lines: the helper's "installed pid N", then the new script's version, pid and
    // descriptor line. Extra or missing lines are shown in the failure.
    ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_TRUE(lines[0].starts_with("installed pid ")) << lines[0];
    // "installed pid " is 14 characters, so the rest is the helper's process id.
    const std::string pid = lines[0].substr(14);
    // The same process now runs the new program, with the same arguments and no inherited
    // descriptors.
    EXPECT_EQ(lines[1], "Quillmere 1.0.3");
    // An unchanged pid shows that the program was replaced in place by exec, not started as a
    // child. The version line appears only because `--version` was passed on.
    EXPECT_EQ(lines[2], "pid " + pid);
    EXPECT_EQ(lines[3], "fd 7 closed");
}

// Manifest and package come over HTTPS only: a URL of another scheme is never fetched, and
// neither is a redirect away from HTTPS. The same files are served over plain HTTP, so a refusal
// here is the scheme's, not a missing file's; a redirect that stays on HTTPS is followed.
TEST_F(Update, OnlyHttpsIsFetchedRedirectsIncluded) {
    const std::string folder = new_folder();
    // The same package file over plain HTTP, on the server's second port.
    const std::string plain_app = fmt::format("http://127.0.0.1:{}/{}/app", plain_port_, folder);
    struct Case {
        const char* name;
        std::string package_url; // empty: the package where publish() puts it
        std::string endpoint;    // empty: the manifest over HTTPS
        const char* error;       // the start of the refusal; nullptr: installed
    };
    const std::string manifest_path = folder + "/releases/update.json";
    // Paths under `redirect/` expect the server to redirect to the URL that follows. Each refused
    // case names the scheme of the first URL that was refused. Only the redirect that stays on
    // HTTPS may install.
    const Case cases[] = {
        {"package over plain HTTP", plain_app, "", "Could not reach http://"},
        {"package from a file", "file://" + served(folder + "/app").string(), "",
         "Could not reach file://"},
        {"package redirected to plain HTTP", url("redirect/" + plain_app), "",
         "Could not reach https://"},
        {"manifest redirected to plain HTTP", "",
         url(fmt::format("redirect/http://127.0.0.1:{}/{}", plain_port_, manifest_path)),
         "Could not reach https://"},
        {"package redirected within HTTPS", url("redirect/" + url(folder + "/app")), "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same folder and republishes into it, so each one starts from a fresh
        // manifest and the old program.
        install_old_program();
        // The package's URL is in the manifest; its file name must be the signed one, "app".
        const std::string manifest = publish(folder, "1.0.3", new_program(), release_);
        if (!c.package_url.empty()) {
            // publish() wrote its own URL; put this case's in its place.
            auto text = read_file(served(manifest));
            // Each replacement URL still ends in "/app", so the signed comment's file name keeps
            // matching. The refusal can then come only from the scheme or the redirect.
            const auto at = text.find(url(folder + "/app"));
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, url(folder + "/app").size(), c.package_url);
            write_file(served(manifest), text);
        }
        Config config = config_for(manifest);
        // An empty endpoint keeps the manifest's HTTPS address from config_for().
        if (!c.endpoint.empty())
            config.endpoint = c.endpoint;
        auto installed = run(download_and_install(config, [](int) {}));
        if (c.error) {
            ASSERT_FALSE(installed);
            EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
            EXPECT_EQ(read_file(program()), old_program);
        } else {
            ASSERT_TRUE(installed) << installed.error();
            // new_program() is deterministic, so calling it again gives the same bytes that were
            // published.
            EXPECT_EQ(read_file(program()), new_program());
        }
    }
}

// A value of the build's configuration, as CMake recorded it.
std::string cmake_cache_value(const std::string& name) {
    // Cache lines have the form NAME:TYPE=VALUE. Matching "NAME:" keeps a longer name that starts
    // with NAME from matching.
    const std::string cache = read_file(fs::path(QUILLMERE_BUILD_DIR) / "CMakeCache.txt");
    for (std::size_t at = 0; at < cache.size();) {
        const auto end = cache.find('\n', at);
        const std::string line = cache.substr(at, end - at);
        // If the last line has no newline, `end` is npos, so the loop ends after that line.
        at = end == std::string::npos ? cache.size() : end + 1;
        if (line.starts_with(name + ":")) {
            const auto equals = line.find('=');
            // The first matching line wins. A line without '=' gives an empty value, as does a
            // name that is absent.
            return equals == std::string::npos ? "" : line.substr(equals + 1);
        }
    }
    return "";
}

// The configuration comes from the build: the endpoint and version CMake was given, and a key
// that verifies what the build's signing key signs (the test key in a test build).
TEST(UpdateConfig, BuildTimeValuesAndTestOverrides) {
    ::unsetenv("QUILLMERE_UPDATE_ENDPOINT");
    ::unsetenv("QUILLMERE_UPDATE_CA_FILE");
    // With the overrides unset, every value comes from the build.
    Config config = default_config();
    EXPECT_EQ(config.endpoint, cmake_cache_value("QUILLMERE_UPDATE_ENDPOINT"));
    EXPECT_TRUE(config.endpoint.starts_with("https://"));
    EXPECT_EQ(config.current_version, cmake_cache_value("CMAKE_PROJECT_VERSION"));
    // A build-time configuration has no CA file of its own and leaves the target empty.
    EXPECT_TRUE(config.ca_file.empty());
    EXPECT_TRUE(config.target.empty());
#if defined(__x86_64__)
    EXPECT_EQ(config.platform, "linux-x86_64");
#endif
    // A test build embeds the key from the build tree's test key pair. The proof that the embedded
    // key belongs to it is a signature made with its secret key.
    if (cmake_cache_value("QUILLMERE_UPDATE_TEST_KEY") == "ON") {
        TempDir dir;
        write_file(dir / "package", "a package");
        shell(fmt::format("minisign -S -s {}/update-test-key/release.key -m {} -x {} -t "
                          "'version:1.0.3 file:package' 2>&1",
                          QUILLMERE_BUILD_DIR, (dir / "package").string(),
                          (dir / "package.minisig").string()));
        auto verified =
            verify_signature("a package", read_file(dir / "package.minisig"), config.public_key);
        EXPECT_TRUE(verified) << verified.error();
    } else {
        // Otherwise the embedded key line must appear within the configured public key value.
        EXPECT_NE(cmake_cache_value("QUILLMERE_UPDATE_PUBKEY").find(config.public_key),
                  std::string::npos);
    }
    // The key is a minisign key: only the (empty) signature is found wanting.
    auto refused = verify_signature("x", "", config.public_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update signature is not a minisign signature");

    const std::string built_in_key = config.public_key;
    ::setenv("QUILLMERE_UPDATE_ENDPOINT", "https://127.0.0.1:9/releases/update.json", 1);
    ::setenv("QUILLMERE_UPDATE_CA_FILE", "/tmp/ca.pem", 1);
    // The overrides are unset straight after default_config() reads them, so no later test sees
    // them, even if a check below fails.
    config = default_config();
    ::unsetenv("QUILLMERE_UPDATE_ENDPOINT");
    ::unsetenv("QUILLMERE_UPDATE_CA_FILE");
    EXPECT_EQ(config.endpoint, "https://127.0.0.1:9/releases/update.json");
    EXPECT_EQ(config.ca_file, "/tmp/ca.pem");
    // The environment may change where updates come from and which CA is trusted, but never which
    // key they must be signed with.
    EXPECT_EQ(config.public_key, built_in_key) << "the key is never taken from the environment";
}

TEST(UpdateConfig, EndpointMustBeHttps) {
    struct Case {
        const char* endpoint;
        const char* error;
    };
    const Case cases[] = {
        {"", "No update endpoint is configured"},
        {"http://127.0.0.1:9/releases/update.json",
         "The update endpoint is not an HTTPS address: http://127.0.0.1:9/releases/update.json"},
        {"file:///etc/passwd", "The update endpoint is not an HTTPS address: file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Designated initializers must follow the order in which Config declares its members, so
        // this list also fixes that order. The key is a real built-in one, so only the endpoint
        // can fail.
        Config config{.endpoint = c.endpoint,
                      .public_key = std::string(keys::public_key),
                      .current_version = "1.0.2",
                      .platform = "linux-x86_64",
                      .ca_file = {},
                      .target = {}};
        // The endpoint is refused with an exact message, and the message quotes the rejected
        // address.
        auto checked = run(check_for_update(config));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

} // namespace
} // namespace quillmere::update
