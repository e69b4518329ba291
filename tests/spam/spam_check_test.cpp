// Spam scoring against spamc stand-ins written by the tests, and once against the real spamc
// talking to a spamd the test starts itself.
#include "spam/spam_check.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmere::spam {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// The exact report that check returns when spamc cannot be used.
constexpr const char* not_installed = "SpamAssassin (spamc) not installed or not running";
constexpr double inf = std::numeric_limits<double>::infinity();


// Every child of this process has been waited for.
void expect_no_children() {
    // errno is cleared first so that a stale ECHILD cannot pass. waitpid(-1, WNOHANG) gives -1
    // with ECHILD only when the process has no children at all. A running child would give 0, and
    // an unreaped one its pid.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Puts a directory of the test's own first on PATH and writes spamc stand-ins into it.
class SpamcOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        std::filesystem::create_directory(bin_dir());
        ::setenv("PATH", (bin_dir().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    // Several tests narrow PATH to the bin directory alone, so it is restored for the tests that
    // follow.
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    std::filesystem::path bin_dir() const { return dir_ / "bin"; }

    // A spamc that answers --version with `version_status` and runs `body` for exactly "-R".
    void install(const std::string& body, int version_status = 0) {
        // The script answers exactly "--version" as the availability probe, with the given exit
        // status. Any call other than exactly "-R" exits 99 and echoes its arguments, so a wrong
        // invocation shows up in the result. It then changes into the test directory so that files
        // such as input, pid and fds land there.
        std::string script = "#!/bin/sh\n";
        script += "if [ \"$#\" = 1 ] && [ \"$1\" = --version ]; then\n";
        script += "  echo 'SpamAssassin Client version 4.0.1'\n";
        script += "  exit " + std::to_string(version_status) + "\n";
        script += "fi\n";
        script += "if [ \"$#\" != 1 ] || [ \"$1\" != -R ]; then\n";
        script += "  echo \"unexpected arguments: $*\"; exit 99\n";
        script += "fi\n";
        script += "cd '" + dir_.path().string() + "'\n";
        script += body + "\n";
        const auto path = bin_dir() / "spamc";
        write_file(path, script);
        // owner_all makes the script executable, which it needs to run as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // The stand-in's body for a report: keeps its input in "input", prints "report", exits.
    void install_report(std::string_view report, int exit_status = 0) {
        // The report goes into a file and is printed with cat, so any bytes reach spamc's stdout
        // without shell quoting. The stderr line checks that stderr stays out of the report.
        write_file(dir_ / "report", report);
        install("cat > input\ncat report\necho 'spamc says something' >&2\nexit " +
                std::to_string(exit_status));
    }

    TempDir dir_;
    std::string saved_path_;
};

// A score is taken from the first line whose text before its first slash, with surrounding white
// space trimmed, parses whole as a decimal number. A leading sign, an exponent or inf is accepted,
// and overflow gives inf. Hex, a comma, an inner space, a bare exponent or nothing before the
// slash makes the line be skipped. A report with no such line scores 0, and "3/5/7" takes only the
// text before the first slash.
TEST(SpamScore, FirstLineWithANumberBeforeItsSlash) {
    struct Case {
        const char* report;
        double score;
    };
    const Case cases[] = {
        {"5.2/5.0\nContent analysis details:\n", 5.2},
        {"-0.1/5.0\n", -0.1},
        {"+1.5/5.0", 1.5},
        {"-0.3/5.0\r\n\r\n", -0.3},
        {"1e2/5.0", 100},
        {"1E-2/5", 0.01},
        {".5/5", 0.5},
        {"5./5", 5},
        {"3/5/7", 3},
        {"inf/5.0", inf},
        {"-inf/5.0", -inf},
        {"Infinity/5.0", inf},
        {"1e999/5.0", inf},
        {"  7.5 \t/5.0", 7.5},
        {"\xC2\xA0"
         "4.5/5.0",
         4.5}, // no-break space is white space too
        // Lines without a slash, or with something else before it, are passed over.
        {"no score here\n2.5/5.0\n", 2.5},
        {"see http://example.com/x\n3.0/5.0", 3.0},
        {"1,5/5.0\n2/5", 2},
        {"0x10/5\n1/5", 1},
        {"1e/5\ne5/5\n./5\n+-1/5\n1 2/5\n/5\n4/5", 4},
        {"nan(1)/5\n6/5", 6},
        {"\xD9\xA1/5\n7/5", 7}, // an Arabic-Indic digit is not a decimal digit here
        {"", 0},
        {"5.0 without a slash\n", 0},
        {"only text/before slashes\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        // Doubles are compared exactly, which holds because each expected value is the nearest
        // double to the same literal.
        EXPECT_EQ(parse_score(c.report), c.score);
    }
    // NaN compares unequal to itself, so it is tested with isnan. The second call shows that a
    // "NaN" line is taken, not skipped like "nan(1)", even when a later line has a number.
    EXPECT_TRUE(std::isnan(parse_score("nan/5.0")));
    EXPECT_TRUE(std::isnan(parse_score("NaN/5.0\n1/5")));
}

// Exit statuses 1, 69 and 74 all still count as success. The report is spamc's stdout only.
// Invalid UTF-8 is replaced by U+FFFD: "\xFF\xFE" becomes two replacement characters and the
// cut-off "\xE2\x82" becomes one, while the valid four-byte sequence is kept.
TEST_F(SpamcOnPath, ReportsAreReadWhateverTheExitStatus) {
    struct Case {
        const char* name;
        std::string output;
        int exit_status;
        double score;
        std::string report;
    };
    const Case cases[] = {
        {"ham", "1.5/5.0\nContent analysis details:   (1.5 points, 5.0 required)\n", 0, 1.5,
         "1.5/5.0\nContent analysis details:   (1.5 points, 5.0 required)\n"},
        {"spam exits 1", "12.5/5.0\n", 1, 12.5, "12.5/5.0\n"},
        {"failure with nothing printed", "", 74, 0, ""},
        {"no score line", "spamc: connect to spamd failed\n", 69, 0,
         "spamc: connect to spamd failed\n"},
        {"line ends kept", "-0.3/5.0\r\nx\r\n", 0, -0.3, "-0.3/5.0\r\nx\r\n"},
        {"invalid UTF-8", "4.0/5.0\nbad \xFF\xFE bytes \xE2\x82\n\xF0\x9F\x98\x80\n", 0, 4.0,
         "4.0/5.0\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD\n\xF0\x9F\x98\x80\n"},
    };
    const std::string message = "Subject: test\r\n\r\nHello\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_report(c.output, c.exit_status);
        // Only the one info line may appear, so neither spamc's stderr nor its exit status is
        // logged.
        LogCapture captured(log::spam());
        const auto result = check(message);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.score, c.score);
        EXPECT_EQ(result.report, c.report);
        // The input file shows that the message reached spamc's stdin byte for byte, CRLFs
        // included.
        EXPECT_EQ(read_file(dir_ / "input"), message);
        EXPECT_EQ(captured.lines(), std::vector<std::string>{"info Running SpamAssassin check"});
        // Each check must reap its own child before returning.
        expect_no_children();
    }
}

TEST_F(SpamcOnPath, SpamcGetsOnlyItsThreeStreams) {
    // Descriptors of ours that are not close-on-exec, as Asio's sockets are.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // The socket and the file are opened without close-on-exec, so spamc would inherit them unless
    // check closes everything past the three streams.
    ASSERT_GE(socket, 0);
    const auto leaked_path = dir_ / "ours";
    write_file(leaked_path, "");
    const int file = ::open(leaked_path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    // $$ is the shell running as spamc, so the listing shows spamc's own descriptor table.
    install("ls -l /proc/$$/fd > fds\ncat > /dev/null\necho '1.0/5.0'");
    const auto result = check("Subject: test\r\n\r\nHello\r\n");
    ::close(socket);
    ::close(file);
    EXPECT_TRUE(result.success);
    const std::string fds = read_file(dir_ / "fds");
    // Neither the socket nor the leaked file may appear, and descriptors 0 and 2 must.
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(leaked_path.string()), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 -> "), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
}

// Covers three cases: no spamc at all, a probe that exits 1, and a script that cannot be executed.
// In each, is_available is false and check returns the not-installed report without logging. The
// "ran" file must never appear, so the "-R" body never runs.
TEST_F(SpamcOnPath, UnavailableSpamcRunsNothingElse) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"not on PATH", [] {}},
        {"--version fails", [this] { install("touch ran", 1); }},
        {"not executable",
         [this] {
             install("touch ran");
             std::filesystem::permissions(bin_dir() / "spamc",
                                          std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(bin_dir() / "spamc");
        c.arrange();
        ::setenv("PATH", bin_dir().c_str(), 1);
        LogCapture captured(log::spam());
        EXPECT_FALSE(is_available());
        const auto result = check("Subject: x\r\n\r\nx\r\n");
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.score, 0);
        EXPECT_EQ(result.report, not_installed);
        EXPECT_TRUE(captured.lines().empty());
        EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
        expect_no_children();
    }
}

TEST_F(SpamcOnPath, AvailableWhenVersionSucceeds) {
    // Only the probe's exit status decides; the body is never run here.
    install("exit 0");
    EXPECT_TRUE(is_available());
    expect_no_children();
}

TEST_F(SpamcOnPath, SpamcThatCannotStartIsAnError) {
    // Answers the probe, then is gone before the real run.
    write_file(bin_dir() / "spamc", "#!/bin/sh\n/bin/rm \"$0\"\nexit 0\n");
    std::filesystem::permissions(bin_dir() / "spamc", std::filesystem::perms::owner_all);
    ::setenv("PATH", bin_dir().c_str(), 1);
    LogCapture captured(log::spam());
    const auto result = check("Subject: x\r\n\r\nx\r\n");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.score, 0);
    // The errno text appears both in the report and in the warning that follows the info line.
    EXPECT_EQ(result.report, "Error running spamc: No such file or directory");
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{"info Running SpamAssassin check",
                                        "warning SpamAssassin error: No such file or directory"}));
    expect_no_children();
}

TEST_F(SpamcOnPath, LargeMessageWithChattySpamcDoesNotDeadlock) {
    // Far more than a pipe holds on each output stream before reading anything (within the
    // report's cap): a parent that wrote all of its input first would wait forever on a child
    // waiting for its output to be read.
    install("head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
            "head -c 524288 /dev/zero | tr '\\0' o; echo\n"
            "cat > input\n"
            "echo 3.5/5.0\n");
    // Lines of 74 bytes (two 36-character runs plus CRLF) are appended until the message passes 50
    // MiB.
    std::string message = "Subject: big\r\n\r\n";
    while (message.size() < 50u * 1024 * 1024)
        message += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    const auto result = check(message);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.score, 3.5);
    // EXPECT_TRUE with == is used so that a mismatch prints only the size, not megabytes of text.
    EXPECT_TRUE(result.report == std::string(524288, 'o') + "\n3.5/5.0\n") << result.report.size();
    EXPECT_TRUE(read_file(dir_ / "input") == message) << "the message did not arrive whole";
    expect_no_children();
}

TEST_F(SpamcOnPath, SpamcThatStopsReadingEarlyStillGivesItsReport) {
    // Writing the rest of the message into a closed pipe must neither kill the program (SIGPIPE)
    // nor lose the report.
    install("echo 1.0/5.0\nexit 0");
    const std::string message(20u * 1024 * 1024, 'x');
    const auto result = check(message);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.score, 1.0);
    EXPECT_EQ(result.report, "1.0/5.0\n");
    expect_no_children();
}

TEST_F(SpamcOnPath, ConcurrentChecksKeepTheirOwnStreams) {
    // Each run reports the size of the input it got as its score; a pipe end leaking into a
    // sibling would hold that sibling's input open or mix the answers up.
    install("n=$(cat | wc -c)\necho \"$n/5.0\"");
    std::vector<std::thread> threads;
    std::vector<SpamCheckResult> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = check(std::string(100000 + i * 1000, 'm')); });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].success);
        EXPECT_EQ(results[i].score, static_cast<double>(100000 + i * 1000));
    }
    expect_no_children();
}

// A store with one message to score.
struct ScoredMessage {
    // The database is shared with the pool, which writes the score into it.
    std::shared_ptr<db::Database> db;
    std::string id;
};

// Opens a fresh database in `dir`, then adds one email to the default inbox and returns its id for
// submit and get_email.
ScoredMessage one_message(const std::filesystem::path& dir) {
    auto opened = db::Database::open(dir / "quillmere.db");
    EXPECT_TRUE(opened) << opened.error().message;
    auto db = *opened;
    auto inbox = db->get_or_create_default_inbox();
    EXPECT_TRUE(inbox);
    db::NewEmail email;
    email.inbox_id = inbox->id;
    email.subject = "Scored";
    auto id = db->insert_email(email);
    EXPECT_TRUE(id);
    return {db, *id};
}

// Waits (without a time limit that could fail a slow run) for the first log line.
void wait_for_a_line(const LogCapture& captured) {
    // Polls every 10 ms for up to 6000 rounds (60 s), then returns either way and leaves the
    // failure to the caller's expectation.
    for (int i = 0; i < 6000 && captured.lines().empty(); ++i)
        std::this_thread::sleep_for(10ms);
}

TEST_F(SpamcOnPath, PoolStoresTheResultOnTheMessage) {
    auto [db, id] = one_message(dir_.path());
    install_report("4.2/5.0\nreport body\n", 1);
    // The store line comes from the lib logger, not the spam one.
    LogCapture captured(log::lib());
    CheckPool pool;
    ASSERT_TRUE(pool.submit(db, id, "Subject: Scored\r\n\r\nHi\r\n"));

    // The pool's visible end is the log line written after the store.
    wait_for_a_line(captured);
    EXPECT_EQ(captured.lines(), std::vector<std::string>{"info Spam score for " + id + ": 4.2"});
    auto stored = db->get_email(id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->spam_score, 4.2);
    EXPECT_EQ((*stored)->spam_report, "4.2/5.0\nreport body\n");
    EXPECT_EQ(read_file(dir_ / "input"), "Subject: Scored\r\n\r\nHi\r\n");
}

// A timeout of 1 s and an output cap of 65536 bytes bound each run. Closing all three streams
// checks that EOF on every pipe does not end the wait for the exit. Running cat on /dev/zero
// exceeds the cap. exec keeps the shell's pid, so the pid file names the process that must be
// killed.
TEST_F(SpamcOnPath, PoolKillsSpamcThatOverrunsItsBounds) {
    struct Case {
        const char* name;
        std::string body;
            std::string warning;
    };
    const Case cases[] = {
        // The pid file lets the test see that the child is gone, not merely abandoned.
        {"never finishes", "echo $$ > pid\nexec sleep 600",
         "warning SpamAssassin error: spamc did not finish within 1 s and was killed"},
        {"closes its streams and goes on", "echo $$ > pid\nexec sleep 600 <&- >&- 2>&-",
         "warning SpamAssassin error: spamc did not finish within 1 s and was killed"},
        {"writes without end", "echo $$ > pid\ncat /dev/zero",
         "warning SpamAssassin error: spamc wrote more than 65536 bytes and was killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "pid");
        TempDir store;
        auto [db, id] = one_message(store.path());
        install(c.body);
        LogCapture captured(log::spam());
        CheckPool::Options options;
        options.bounds.timeout = 1s;
        options.bounds.max_output = 65536;
        {
            // The pool lives only in this block, so its destruction has finished before the checks
            // that follow.
            CheckPool pool(options);
            ASSERT_TRUE(pool.submit(db, id, "Subject: x\r\n\r\nHi\r\n"));
            // Waits, for up to 60 s, for the info line and the warning.
            for (int i = 0; i < 6000 && captured.lines().size() < 2; ++i)
                std::this_thread::sleep_for(10ms);
        }
        const auto lines = captured.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "info Running SpamAssassin check");
        EXPECT_EQ(lines[1], c.warning);
        // A killed run stores no score.
        EXPECT_FALSE(db->get_email(id).value()->spam_score.has_value());
        const pid_t pid = std::stoi(read_file(dir_ / "pid"));
        // kill with signal 0 fails only once the process no longer exists, and expect_no_children
        // then shows that it was reaped.
        EXPECT_EQ(::kill(pid, 0), -1) << "spamc " << pid << " still runs";
        expect_no_children();
    }
}

TEST_F(SpamcOnPath, StoppingThePoolEndsRunningAndWaitingChecks) {
    install("echo $$ >> pids\nexec sleep 600");
    auto [db, id] = one_message(dir_.path());
    CheckPool::Options options;
    // With one thread, the second submit stays queued while the first sleeps.
    options.threads = 1;
    CheckPool pool(options);
    ASSERT_TRUE(pool.submit(db, id, "first"));
    ASSERT_TRUE(pool.submit(db, id, "second, waiting behind the first"));
    // Waits until the first spamc has started, so stop meets one running check and one waiting
    // check.
    for (int i = 0; i < 6000 && !std::filesystem::exists(dir_ / "pids"); ++i)
        std::this_thread::sleep_for(10ms);
    // Capture starts after the first run's info line, so only what stop causes is seen.
    LogCapture captured(log::spam());
    pool.stop();

    const std::string pids = read_file(dir_ / "pids");
    // One line in pids means only the first check ever started.
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << "the waiting check never ran";
    EXPECT_EQ(::kill(std::stoi(pids), 0), -1);
    expect_no_children();
    // Exactly one warning is expected, for the running check, and none for the discarded waiting
    // one.
    EXPECT_EQ(captured.lines(), std::vector<std::string>{
                                    "warning SpamAssassin error: spamc was stopped at shutdown"});
    EXPECT_FALSE(pool.submit(db, id, "after stop"));
    EXPECT_FALSE(db->get_email(id).value()->spam_score.has_value());
}

TEST_F(SpamcOnPath, PoolRefusesChecksPastItsWaitingList) {
    install("exec sleep 600");
    auto [db, id] = one_message(dir_.path());
    // One thread with max_waiting 2 allows two queued checks, plus a third if the thread has
    // already taken the first. Five submits therefore give 2 or 3 accepted.
    CheckPool::Options options;
    options.threads = 1;
    options.max_waiting = 2;
    CheckPool pool(options);
    // The one thread may or may not have taken the first yet: three always fit, five never do.
    int accepted = 0;
    for (int i = 0; i < 5; ++i)
        accepted += pool.submit(db, id, "x") ? 1 : 0;
    EXPECT_GE(accepted, 2);
    EXPECT_LE(accepted, 3);
}

// ---- the real spamc against a spamd of the test's own

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::vector<std::string>& also) {
    // The extra directories are searched before PATH. PATH is split on colons, and the last entry
    // is whatever follows the final colon.
    std::vector<std::string> dirs = also;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            dirs.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const auto& dir : dirs) {
        const auto candidate = std::filesystem::path(dir) / name;
        // The first candidate that the process may execute wins.
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

unsigned short free_port() {
    // Binding port 0 on loopback makes the kernel pick a free port, which is read back and
    // released for spamd to take.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A successful TCP connect to loopback on that port shows something is listening.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// spamd on 127.0.0.1 with local rules only (no network tests), its log in a file, stopped and
// reaped when the object goes.
class Spamd {
public:
    Spamd(const std::filesystem::path& program, const std::filesystem::path& dir)
        : port_(free_port()), log_(dir / "spamd.log") {
        // --local turns off network tests, --nouser-config skips per-user files, and the daemon
        // listens and accepts on loopback only. The pid file goes into the test directory, and
        // --syslog=stderr sends its log to stderr.
        const std::vector<std::string> args = {
            program.string(),          "--local",
            "--nouser-config",         "--listen=127.0.0.1:" + std::to_string(port_),
            "--allowed-ips=127.0.0.1", "--pidfile=" + (dir / "spamd.pid").string(),
            "--min-children=1",        "--max-children=2",
            "--syslog=stderr"};
        // The argv pointers point into `args`, which lives until after posix_spawn returns.
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin comes from /dev/null, and stdout goes to the log, created with mode 0600 and
        // truncated. stderr is duplicated from stdout so the log collects both.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // posix_spawn takes argv[0] as a path with no PATH search. A failure leaves pid_ at -1, so
        // neither waiting nor the destructor touches any process.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Spamd() {
        // Does nothing when spamd never started or has already been reaped by wait_until_ready.
        if (pid_ <= 0 || exited_)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Waits until it accepts connections; false when it ended or did not get there in time.
    bool wait_until_ready(std::chrono::seconds budget) {
        // Polls every 100 ms. An exit reaped here sets exited_ so the destructor does not wait
        // again.
        const auto deadline = std::chrono::steady_clock::now() + budget;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            if (accepts(port_))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    unsigned short port() const { return port_; }
    std::string log() const { return read_file(log_); }

private:
    unsigned short port_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// CI installs spamd with the rest of the test packages (scripts/packages.txt), so there a spamd
// that is missing or does not start is a failure, not a reason to skip: the check must run.
bool in_ci() {
    const char* ci = std::getenv("CI");
    // CI counts only when it is set, non-empty, and neither "false" nor "0"; for example, "true"
    // counts.
    return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

TEST_F(SpamcOnPath, RealSpamcScoresThroughSpamd) {
    const auto spamd_program = find_program("spamd", {"/usr/sbin", "/usr/local/sbin"});
    if (!spamd_program) {
        ASSERT_FALSE(in_ci()) << "spamd is not installed, though CI installs it (Debian package "
                                 "spamd)";
        GTEST_SKIP() << "spamd is not installed (Debian package spamd), so the real spamc check "
                        "cannot run";
    }
    const auto spamc_program = find_program("spamc", {"/usr/bin"});
    ASSERT_TRUE(spamc_program) << "spamc is not installed";
    // The daemon is held in an optional so that it can be stopped with reset after its log has
    // been read.
    std::optional<Spamd> spamd(std::in_place, *spamd_program, dir_.path());
    // Loading the rules takes spamd several seconds, many more on a busy machine.
    if (!spamd->wait_until_ready(120s)) {
        const std::string log = spamd->log();
        spamd.reset();
        ASSERT_FALSE(in_ci()) << "spamd did not start within 120 s; its log:\n" << log;
        GTEST_SKIP() << "spamd did not start within 120 s; its log:\n" << log;
    }

    // spamc itself runs exactly as the check starts it; only the daemon's address is added.
    write_file(bin_dir() / "spamc", "#!/bin/sh\nexec '" + spamc_program->string() +
                                        "' -d 127.0.0.1 -p " + std::to_string(spamd->port()) +
                                        " \"$@\"\n");
    std::filesystem::permissions(bin_dir() / "spamc", std::filesystem::perms::owner_all);
    // The probe now goes through the wrapper to the real spamc.
    ASSERT_TRUE(is_available());

    const std::string headers = "From: Sender <sender@example.com>\r\n"
                                "To: someone@example.com\r\n"
                                "Subject: Quarterly figures\r\n"
                                "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                                "Message-ID: <figures-2024-01@example.com>\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // The body carries the standard GTUBE test string, which SpamAssassin's GTUBE rule scores so
    // high that the total is at least 999 and the rule is named in the report.
    const auto gtube = check(headers + "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-"
                                       "EMAIL*C.34X\r\n");
    EXPECT_TRUE(gtube.success) << gtube.report;
    EXPECT_GE(gtube.score, 999.0) << gtube.report;
    EXPECT_NE(gtube.report.find("GTUBE"), std::string::npos) << gtube.report;

    // An ordinary message with full headers must score below the 5.0 threshold.
    const auto ham = check(headers + "Hello,\r\n\r\nthe figures are attached as agreed.\r\n");
    EXPECT_TRUE(ham.success) << ham.report;
    EXPECT_LT(ham.score, 5.0) << ham.report;
    // The first line is "score/threshold".
    EXPECT_TRUE(ham.report.substr(0, ham.report.find('\n')).ends_with("/5.0")) << ham.report;
    EXPECT_NE(ham.report.find("Content analysis details"), std::string::npos) << ham.report;
}

} // namespace
} // namespace quillmere::spam
