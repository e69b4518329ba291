// Start-up: the rules that pick addresses and directories, and the built executable itself.
#include "app/startup.hpp"

#include "db/database.hpp"
#include "support/process.hpp"
#include "support/smtp_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <thread>
#include <regex>

namespace quillmere::app {
namespace {

namespace asio = boost::asio;
using testing::ChildProcess;
using testing::TempDir;

// parse_port_setting accepts plain decimal digits with at most one leading '+' and a value from 0
// to 65535, leading zeros included ("00025" gives 25). Anything else falls back to 1025 rather
// than being clamped or partly read: surrounding spaces, a '-', a second sign, trailing letters,
// empty text, and values past 65535.
TEST(Startup, StoredPortTextFallsBackTo1025UnlessItIsAPort) {
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    // The twenty-digit case is too large even for a 64-bit integer, so it also checks that an
    // overflowing value falls back to 1025 instead of wrapping to some port.
    const Case cases[] = {
        {"2525", 2525}, {"+2525", 2525}, {"0", 0},      {"65535", 65535}, {"00025", 25},
        {" 2525", 1025}, {"2525 ", 1025}, {"-1", 1025}, {"70000", 1025},  {"65536", 1025},
        {"abc", 1025},  {"", 1025},      {"+", 1025},  {"++25", 1025},   {"+-25", 1025},
        {"25x", 1025},  {"99999999999999999999", 1025},
    };
    for (const auto& c : cases) {
        // The text is quoted in the trace so that cases like " 2525" and "" can be told apart in a
        // failure message.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(parse_port_setting(c.text), c.port);
    }
}

// parse_host_port needs both a non-empty host and a port from 0 to 65535. Square brackets around
// an IPv6 host are stripped, so "[::1]:9000" gives host "::1". In the cases that give nullopt, the
// port field is never read.
TEST(Startup, HostPortOptions) {
    struct Case {
        const char* text;
        std::optional<std::string> host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:8025", "127.0.0.1", 8025},
        {"localhost:0", "localhost", 0},
        {"[::1]:9000", "::1", 9000},
        {"0.0.0.0:1025", "0.0.0.0", 1025},
        {"127.0.0.1", std::nullopt, 0},
        {":8025", std::nullopt, 0},
        {"host:65536", std::nullopt, 0},
        {"host:", std::nullopt, 0},
        {"host:80a", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_host_port(c.text);
        // ASSERT rather than EXPECT: when only one side has a value, the test must stop before
        // *c.host dereferences an empty optional.
        ASSERT_EQ(parsed.has_value(), c.host.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->host, *c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(Startup, StoredAddressIsUsedUnlessOverridden) {
    TempDir dir;
    auto db = *db::Database::open(dir / "quillmere.db");
    Options options;
    auto address = smtp_address(*db, options);
    EXPECT_EQ(address.host, "127.0.0.1");
    EXPECT_EQ(address.port, 1025);
    // The settings are written into the same database the next call reads, so the second call sees
    // them without the database being reopened.
    ASSERT_TRUE(db->set_setting("smtp_host", " 0.0.0.0"));
    ASSERT_TRUE(db->set_setting("smtp_port", "+2525"));
    address = smtp_address(*db, options);
    EXPECT_EQ(address.host, " 0.0.0.0");
    EXPECT_EQ(address.port, 2525);
    options.smtp = HostPort{"::1", 0};
    address = smtp_address(*db, options);
    EXPECT_EQ(address.host, "::1");
    EXPECT_EQ(address.port, 0);
}

// The STARTTLS and implicit-TLS listeners take their host from smtp_host and their port from their
// own setting. The default ports are 1587 and 1465. A stored 0 turns that listener off (nullopt),
// and text that is not a port falls back to the default. An address given in Options replaces the
// stored one.
TEST(Startup, TlsAddressesFollowTheirSettingsUnlessGiven) {
    TempDir dir;
    auto db = *db::Database::open(dir / "quillmere.db");
    // Renders a disabled listener as "off" and an enabled one as "host:port", so both outcomes
    // compare as plain strings. An IPv6 host gets no brackets, which is why the expected text is
    // "::1:0".
    const auto text = [](const std::optional<HostPort>& address) {
        return address ? address->host + ":" + std::to_string(address->port) : std::string("off");
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        Options options;
        std::string starttls;
        std::string tls;
    };
    Options given;
    // Only smtps is given here, so the STARTTLS address in the last case still comes from the
    // stored settings.
    given.smtps = HostPort{"::1", 0};
    const Case cases[] = {
        {"the defaults", {}, {}, "127.0.0.1:1587", "127.0.0.1:1465"},
        {"the main port's host, their own ports",
         {{"smtp_host", "0.0.0.0"}, {"smtp_starttls_port", "2587"}, {"smtps_port", "+2465"}},
         {}, "0.0.0.0:2587", "0.0.0.0:2465"},
        {"0 turns one off; a port that is none is the default",
         {{"smtp_host", "127.0.0.1"}, {"smtp_starttls_port", "0"}, {"smtps_port", "junk"}},
         {}, "off", "127.0.0.1:1465"},
        {"an option wins over the settings", {{"smtps_port", "0"}}, given, "off", "::1:0"},
    };
    // The database is shared by all cases and settings are never cleared. The last case's "off"
    // for STARTTLS comes from the "0" stored by the previous case, and its stored smtps_port of
    // "0" loses to the given address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [key, value] : c.settings)
            ASSERT_TRUE(db->set_setting(key, value));
        const auto addresses = smtp_addresses(*db, c.options);
        EXPECT_EQ(text(addresses.starttls), c.starttls);
        EXPECT_EQ(text(addresses.tls), c.tls);
    }
}

// resolve_data_dir picks, in order: the --data-dir option, QUILLMERE_DATA_DIR, XDG_DATA_HOME (only
// when absolute) joined with the application id, and then HOME/.local/share joined with the id. A
// relative XDG_DATA_HOME is skipped, not rejected. With none of these available the result is
// nullopt.
TEST(Startup, DataDirectoryChoice) {
    struct Case {
        const char* flag;
        const char* env_dir;
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/flag", "/env", "/xdg", "/home/u", "/flag"},
        {nullptr, "/env", "/xdg", "/home/u", "/env"},
        {nullptr, nullptr, "/xdg", "/home/u", "/xdg/dev.quillmere.Quillmere"},
        {nullptr, nullptr, "relative", "/home/u", "/home/u/.local/share/dev.quillmere.Quillmere"},
        {nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/share/dev.quillmere.Quillmere"},
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
    };
    const auto set = [](const char* name, const char* value) {
        // A null value unsets the variable, so the "absent" rows test a missing variable rather
        // than an empty one.
        value ? setenv(name, value, 1) : unsetenv(name);
    };
    // HOME is put back after the loop because setenv changes the whole test process. An unset HOME
    // is saved as empty and is then restored as unset.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        // The trace shows the flag and the environment directory, with '-' for an absent one,
        // which is enough to identify each row.
        SCOPED_TRACE(::testing::Message() << (c.flag ? c.flag : "-") << " " << (c.env_dir ? c.env_dir : "-"));
        set("QUILLMERE_DATA_DIR", c.env_dir);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        // A fresh Options for each case, so a data_dir set by an earlier row cannot leak into a
        // row that has no flag.
        Options options;
        if (c.flag)
            options.data_dir = c.flag;
        auto dir = resolve_data_dir(options);
        ASSERT_EQ(dir.has_value(), c.expected.has_value());
        if (dir) {
            EXPECT_EQ(dir->string(), *c.expected);
        }
    }
    set("QUILLMERE_DATA_DIR", nullptr);
    set("XDG_DATA_HOME", nullptr);
    set("HOME", saved_home.empty() ? nullptr : saved_home.c_str());
}

// Every malformed command line must fail with a message naming the option and, where there is one,
// the offending value in quotes. A missing value and an empty or badly formed value have different
// messages.
TEST(Startup, CommandLineErrorsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--http"}, "--http needs a value"},
        {{"--smtp", "nowhere"}, "--smtp: \"nowhere\" is not HOST:PORT"},
        {{"--smtps", "127.0.0.1"}, "--smtps: \"127.0.0.1\" is not HOST:PORT"},
        {{"--smtp-starttls"}, "--smtp-starttls needs a value"},
        {{"--data-dir", ""}, "--data-dir needs a directory"},
        {{"--max-messages"}, "--max-messages needs a value"},
        {{"--max-messages", "-1"}, "--max-messages: \"-1\" is not a whole number"},
        {{"--max-messages", "10k"}, "--max-messages: \"10k\" is not a whole number"},
    };
    for (const auto& c : cases) {
        // argv[0] is the program name, as a real start passes it; the options under test follow
        // it.
        std::vector<char*> argv{const_cast<char*>("quillmere")};
        // The strings are copied so that data() yields writable char* pointers that stay valid
        // until parse_command_line returns.
        auto args = c.args;
        for (auto& a : args)
            argv.push_back(a.data());
        auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The running program: where it says it serves, and a real SMTP send seen on the event stream.
class ExecutableTest : public ::testing::Test {
protected:
    // Starts the built program in headless mode with its store under dir_/data and keeps the ports
    // it reported. The ports are read before the process handle is moved out and handed to the
    // caller, who then owns it.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& extra_env = {}) {
        auto program = testing::start_headless(dir_ / "data", {}, extra_env);
        http_port_ = program.http_port;
        smtp_port_ = program.smtp_port;
        return std::move(program.process);
    }

    // Each fixture instance owns its own temporary directory, so tests never share a store.
    TempDir dir_;
    std::uint16_t http_port_ = 0;
    std::uint16_t smtp_port_ = 0;
};

TEST_F(ExecutableTest, CapturesMailAndAnnouncesItOnTheEventStream) {
    auto child = start({"QUILLMERE_LOG=info"});
    ASSERT_NE(http_port_, 0);
    ASSERT_NE(smtp_port_, 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "quillmere.db"));

    // The events connection is opened and subscribed before any mail is sent, so the new-email
    // event cannot be published before the subscriber exists.
    asio::io_context io;
    asio::ip::tcp::socket events(io);
    events.connect({asio::ip::address_v4::loopback(), http_port_});
    asio::write(events, asio::buffer("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(http_port_) + "\r\n\r\n"));
    asio::streambuf events_buffer;
    // The opening "retry: 1000" block shows that the server has accepted the subscription. The
    // buffer is then emptied so that the regex later sees only the event.
    asio::read_until(events, events_buffer, "retry: 1000\n\n");
    events_buffer.consume(events_buffer.size());

    testing::SmtpClient smtp(smtp_port_);
    // The SMTP exchange checks the 220 greeting and the HELO reply before the transaction, so a
    // failure points at the step that broke.
    EXPECT_TRUE(smtp.reply().starts_with("220 "));
    EXPECT_TRUE(smtp.exchange("HELO test\r\n").ends_with("250 OK\r\n"));
    EXPECT_EQ(smtp.transaction("sender@example.com", {"someone@example.com"},
                               "Subject: Over the wire\r\nTo: someone@example.com\r\n\r\n"
                               "Hello\r\n"),
              "250 OK message queued\r\n");

    // Each event ends with its JSON data line followed by a blank line, so "}\n\n" marks the end
    // of the first complete event.
    asio::read_until(events, events_buffer, "}\n\n");
    const std::string event(asio::buffers_begin(events_buffer.data()),
                            asio::buffers_end(events_buffer.data()));
    // regex_match must cover the whole buffer: both ids are 36 characters of lower-case hex and
    // dashes, and no second event may follow.
    const std::regex shape("event: new-email\ndata: \\{\"email_id\":\"[0-9a-f-]{36}\","
                           "\"inbox_id\":\"[0-9a-f-]{36}\"\\}\n\n");
    EXPECT_TRUE(std::regex_match(event, shape)) << event;

    // The program is stopped and waited for before the store is opened, so all its writes are
    // finished and nothing else has the file open.
    child->terminate();
    child->wait();
    auto db = *db::Database::open(dir_ / "data" / "quillmere.db");
    auto inboxes = *db->list_inboxes();
    // Exactly one inbox, named "Default", is created when the first message is stored. The
    // message's subject is read from its header.
    ASSERT_EQ(inboxes.size(), 1u);
    EXPECT_EQ(inboxes[0].name, "Default");
    auto stored = *db->list_emails(std::nullopt, 10, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].subject, "Over the wire");
    // The running program reports its database path on standard error.
    EXPECT_NE(child->error_output().find("Database path: \""), std::string::npos);
    // Headless mode never registers a login item.
    EXPECT_EQ(db->get_setting("autostart_enabled").value(), std::nullopt);
}

// A new data directory is created with mode 0700, and an existing directory keeps its mode. When
// an existing directory can be read by others, the program starts anyway and only warns. Every
// store file is 0600 either way.
TEST(Executable, TheStoreIsReadableByItsOwnerOnly) {
    namespace fs = std::filesystem;
    const std::string warning = "is readable by other users";
    struct Case {
        const char* what;
        std::optional<fs::perms> existing; // the data directory's mode before the start
        fs::perms directory;               // and after it
        bool warned;
    };
    const Case cases[] = {
        {"a new directory", std::nullopt, fs::perms::owner_all, false},
        {"an existing private one", fs::perms::owner_all, fs::perms::owner_all, false},
        {"an existing one others can read", fs::perms(0755), fs::perms(0755), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto data = dir / "data";
        // The "existing" rows create the directory with the given mode before the program starts.
        if (c.existing) {
            fs::create_directories(data);
            fs::permissions(data, *c.existing);
        }
        // The warn level is used so that the permission warning appears in the captured standard
        // error.
        auto program = testing::start_headless(data, {}, {"QUILLMERE_LOG=warn"});
        ASSERT_NE(program.smtp_port, 0) << program.process->error_output();
        // Looked at while it runs: a clean stop removes the write-ahead log and its index.
        EXPECT_EQ(fs::status(data).permissions(), c.directory);
        // The store, its write-ahead log and its shared-memory index; each one must be readable
        // and writable by its owner only.
        for (const char* name : {"quillmere.db", "quillmere.db-wal", "quillmere.db-shm"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::exists(data / name));
            EXPECT_EQ(fs::status(data / name).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        program.process->terminate();
        program.process->wait();
        // The warning must appear only for the directory that others can read, and never for a new
        // or private one.
        EXPECT_EQ(program.process->error_output().find(warning) != std::string::npos, c.warned)
            << program.process->error_output();
    }
}

// Each descriptor of the process above 2 that a child would inherit, as "fd -> target".
std::vector<std::string> inherited_descriptors(pid_t pid) {
    // Reads the process's descriptor table and its flags from /proc. The test needs Linux.
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid);
    std::vector<std::string> inherited;
    for (const auto& entry : std::filesystem::directory_iterator(fds / "fd")) {
        // Descriptors 0 to 2 are the standard streams, which a child is meant to inherit.
        if (std::stoi(entry.path().filename().string()) <= 2)
            continue;
        std::error_code ec;
        // Uses the error_code overload because a descriptor can close between the directory
        // listing and this read.
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The flags line of fdinfo is octal; O_CLOEXEC is 02000000.
        const std::string info = testing::read_file(fds / "fdinfo" / entry.path().filename());
        const auto at = info.find("flags:");
        if (ec || at == std::string::npos)
            continue; // closed meanwhile
        // stoul skips the whitespace after "flags:" and reads the field in base 8. For example,
        // flags 02100002 have the 02000000 bit set, so that descriptor is closed on exec and is
        // not listed.
        if ((std::stoul(info.substr(at + 6), nullptr, 8) & 02000000) == 0)
            inherited.push_back(entry.path().filename().string() + " -> " + target);
    }
    return inherited;
}

// Counts the descriptors whose link target begins with "socket:", which is how /proc shows a
// socket. Unreadable entries give an empty target and are not counted.
std::size_t count_sockets(pid_t pid) {
    std::size_t sockets = 0;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:"))
            ++sockets;
    }
    return sockets;
}

// With a listener and an accepted connection for each server, no descriptor above 2 may lack
// close-on-exec. The socket count shows that the connections really were open when the table was
// read.
TEST(Executable, EveryDescriptorIsClosedOnExec) {
    TempDir dir;
    auto program = testing::start_headless(dir / "data");
    ASSERT_NE(program.smtp_port, 0) << program.process->error_output();
    // A listener and a live connection of each server, beside the store's files and the
    // runtime's own descriptors.
    asio::io_context io;
    asio::ip::tcp::socket smtp(io), http(io);
    smtp.connect({asio::ip::address_v4::loopback(), program.smtp_port});
    asio::streambuf greeting;
    // Waiting for the greeting and for the stream's opening block ensures that the server side has
    // accepted both connections before the table is read.
    asio::read_until(smtp, greeting, "\r\n");
    http.connect({asio::ip::address_v4::loopback(), program.http_port});
    asio::write(http, asio::buffer("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(program.http_port) + "\r\n\r\n"));
    asio::streambuf events;
    asio::read_until(http, events, "retry: 1000\n\n");

    EXPECT_EQ(inherited_descriptors(program.process->pid()), std::vector<std::string>{});
    // At least four sockets must be present: two listeners and two accepted connections.
    EXPECT_GE(count_sockets(program.process->pid()), 4u) << "two listeners and two connections";
}

// A stop while a link check hangs and spamc runs, with a client connected: the children hold
// nothing of ours, and the stop ends every helper in order (under the sanitizers, an error or a
// leak on the way would fail the exit status).
TEST(Executable, StopsInOrderWhileChecksRun) {
    namespace fs = std::filesystem;
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    {
        // The store is opened only inside this block, so it is closed again before the program
        // opens the same file.
        auto db = db::Database::open(data / "quillmere.db");
        ASSERT_TRUE(db && (*db)->set_setting("spam_check_enabled", "true"));
    }
    const auto bin = dir / "bin";
    fs::create_directories(bin);
    // A fake spamc placed first on PATH. It answers the --version probe and exits. Otherwise it
    // records its open descriptors and its pid, then execs sleep, which keeps the same pid, so the
    // recorded pid is the process the program must end.
    testing::write_file(bin / "spamc",
                        "#!/bin/sh\n"
                        "if [ \"$1\" = --version ]; then echo 'SpamAssassin Client 4.0.1'; exit 0; fi\n"
                        "ls -l /proc/$$/fd > '" + (dir / "spamc.fds").string() + "'\n"
                        "echo $$ > '" + (dir / "spamc.pid").string() + "'\n"
                        "exec sleep 600\n");
    // owner_all makes the script executable.
    fs::permissions(bin / "spamc", fs::perms::owner_all);
    // A server that never answers: the connection is made in its backlog and then waits.
    asio::io_context io;
    // The acceptor listens but is not asked to accept yet. The kernel completes the link checker's
    // connection into the backlog, and the request then goes unanswered.
    asio::ip::tcp::acceptor hanging(io, {asio::ip::address_v4::loopback(), 0});
    const std::string link =
        "http://127.0.0.1:" + std::to_string(hanging.local_endpoint().port()) + "/hang";

    // The bin directory is put first on PATH, so the program finds the fake spamc before any real
    // one.
    auto program = testing::start_headless(
        data, {}, {"PATH=" + bin.string() + ":" + std::string(std::getenv("PATH"))});
    ASSERT_NE(program.smtp_port, 0) << program.process->error_output();
    // This connection only reads the greeting and then stays idle, so the shutdown reply it
    // receives can be checked later.
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::address_v4::loopback(), program.smtp_port});
    asio::streambuf idle_replies;
    asio::read_until(idle, idle_replies, "\r\n");
    {
        asio::ip::tcp::socket client(io);
        client.connect({asio::ip::address_v4::loopback(), program.smtp_port});
        // The whole session is sent in one write with no HELO or MAIL, and read to end-of-file.
        // That end-of-file is reported through ec, which is why the error_code overload is used.
        asio::write(client, asio::buffer("DATA\r\nSubject: links\r\n\r\nSee " + link +
                                         "\r\n.\r\nQUIT\r\n"));
        asio::streambuf replies;
        boost::system::error_code ec;
        asio::read(client, replies, ec);
        EXPECT_NE(std::string(asio::buffers_begin(replies.data()), asio::buffers_end(replies.data()))
                      .find("250 OK message queued"),
                  std::string::npos);
    }
    // Waits up to 30 seconds (3000 × 10 ms) for spamc to start and write its pid.
    for (int i = 0; i < 3000 && !fs::exists(dir / "spamc.pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir / "spamc.pid")) << program.process->error_output();
    const pid_t spamc = std::stoi(testing::read_file(dir / "spamc.pid"));
    // The link check's request has arrived and is never answered.
    hanging.non_blocking(true);
    asio::ip::tcp::socket request(io);
    boost::system::error_code not_yet = asio::error::would_block;
    for (int i = 0; i < 3000 && not_yet; ++i) {
        hanging.accept(request, not_yet);
        if (not_yet)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(not_yet) << "the link was never requested";

    const std::string fds = testing::read_file(dir / "spamc.fds");
    // The spam checker's child must have inherited no socket and no store file.
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("quillmere.db"), std::string::npos) << fds;
    // The link check's connection is among them, and every one stays ours at an exec.
    EXPECT_EQ(inherited_descriptors(program.process->pid()), std::vector<std::string>{});

    program.process->signal(SIGTERM);
    // SIGTERM must give exit status 0 even with a link check hanging and spamc running.
    EXPECT_EQ(program.process->wait(), 0) << program.process->error_output();
    // The idle client must receive 421 before its connection closes.
    asio::read_until(idle, idle_replies, "421 4.3.2 Service shutting down\r\n");
    // kill with signal 0 only tests whether the pid exists; -1 means spamc no longer runs.
    EXPECT_EQ(::kill(spamc, 0), -1) << "spamc " << spamc << " outlived the program";
    // The unanswered link stays to be checked; nothing was scored.
    auto db = db::Database::open(data / "quillmere.db");
    ASSERT_TRUE(db);
    const auto stored = (*db)->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(stored.size(), 1u);
    // The interrupted link check stays "pending" and no spam score was stored for the message.
    EXPECT_EQ((*db)->get_link_checks(stored[0].id).value().at(0).status, "pending");
    EXPECT_FALSE((*db)->get_email(stored[0].id).value()->spam_score.has_value());
}

TEST(Executable, FatalStartsExitNonZeroWithTheText) {
    TempDir dir;
    testing::write_file(dir / "a-file", "x");
    // 4096 bytes of 'x' make a file that SQLite refuses as "file is not a database".
    testing::write_file(dir / "quillmere.db", std::string(4096, 'x'));
    // A port in the way of the page, found once the store and the capture server run: their
    // threads end before the program does (under the sanitizers, a late one would show).
    asio::io_context io;
    // Keeping this acceptor open holds the port, so the program's bind to it for --http fails.
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const std::string taken_http = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    struct Case {
        std::string data_dir;
        std::string http;
        std::string text;
    };
    // Each start failure must exit with status 1 and print its cause. The data directory cannot be
    // made under a regular file, the store file is not a database, and the HTTP port is already
    // taken.
    const Case cases[] = {
        {(dir / "a-file" / "sub").string(), "127.0.0.1:0", "Failed to create app data dir: "},
        {dir.path().string(), "127.0.0.1:0", "Failed to open database: file is not a database"},
        {(dir / "fresh").string(), taken_http,
         "Failed to start the HTTP server on " + taken_http + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir);
        ChildProcess child({testing::built_program("quillmere"), "--headless", "--data-dir",
                            c.data_dir, "--http", c.http, "--smtp", "127.0.0.1:0"});
        EXPECT_EQ(child.wait(), 1);
        EXPECT_NE(child.error_output().find(c.text), std::string::npos) << child.error_output();
    }
}

// The headless program is for servers and containers: GTK, GDK, WebKit and the window's own
// module stay out of the process, whether headless was asked for beside a display or there is
// no display. Read from the running process, not from the executable's linkage.
TEST(Executable, HeadlessMapsNoGuiLibrary) {
    // Each case starts the program differently and then inspects which libraries the running
    // process has mapped.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // Run from a copy alone in a directory: a display, but no window module beside it.
        bool alone = false;
    };
    const Case cases[] = {
        {"--headless beside a display", {"--headless"}, {"DISPLAY=:4242"}},
        {"no display", {}, {"DISPLAY=", "WAYLAND_DISPLAY="}},
        {"a display but no window module", {}, {"DISPLAY=:4242"}, true},
    };
    // The trailing [^/]*$ keeps the match inside the last path component, so only file names that
    // start with one of these names count.
    const std::regex gui(R"((libgtk|libgdk|libwebkit|libjavascriptcore|libX11|libxcb|libwayland|libcairo|libpango|quillmere-desktop)[^/]*$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string program = testing::built_program("quillmere");
        // A copy run from an otherwise empty directory has no quillmere-desktop.so beside it.
        if (c.alone) {
            std::filesystem::create_directories(dir / "bin");
            std::filesystem::copy_file(program, dir / "bin" / "quillmere");
            program = (dir / "bin" / "quillmere").string();
        }
        std::vector<std::string> argv = {program, "--data-dir",
                                         (dir / "data").string(), "--http", "127.0.0.1:0",
                                         "--smtp", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, c.env);
        bool serving = false;
        // Reads standard output until the "SMTP: " line, which shows that the servers are up and
        // start-up loading is done.
        while (auto line = child.read_line())
            if (line->starts_with("SMTP: ")) {
                serving = true;
                break;
            }
        ASSERT_TRUE(serving) << child.error_output();

        // Only file-backed mappings contain a '/', and the path begins at the first one.
        std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
        std::vector<std::string> mapped, gui_mapped;
        for (std::string line; std::getline(maps, line);) {
            const auto slash = line.find('/');
            if (slash == std::string::npos)
                continue;
            mapped.push_back(line.substr(slash));
            if (std::regex_search(mapped.back(), gui))
                gui_mapped.push_back(mapped.back());
        }
        // The read saw the process's libraries: the store's is among them.
        EXPECT_TRUE(std::ranges::any_of(mapped, [](const std::string& path) {
            return path.find("libsqlite3") != std::string::npos;
        }));
        EXPECT_EQ(gui_mapped, std::vector<std::string>{});
        child.terminate();
        // Terminating must still give exit status 0.
        EXPECT_EQ(child.wait(), 0) << child.error_output();
        if (c.alone) {
            // The window-less start must say why no window is shown.
            EXPECT_NE(child.error_output().find("quillmere: no window: quillmere-desktop.so is "
                                                "not installed beside"),
                      std::string::npos)
                << child.error_output();
        }
    }
}

// `quillmere cert` makes and names the CA, and the running program's TLS ports present a
// certificate that verifies against it; each message keeps how it came.
TEST(Executable, TlsPortsServeWithTheLocalCaAndKeepHowMailCame) {
    TempDir dir;
    const auto data = dir / "data";
    // The cert subcommand writes the CA and server key under data/tls and prints the CA path as
    // its first line.
    ChildProcess cert({testing::built_program("quillmere"), "cert", "--data-dir", data.string()});
    EXPECT_EQ(cert.read_line().value_or(""), "CA certificate: " + (data / "tls" / "ca.pem").string());
    EXPECT_EQ(cert.wait(), 0);
    ASSERT_TRUE(std::filesystem::exists(data / "tls" / "server.key"));

    // The program is started on the same data directory so that its TLS ports use the certificate
    // that cert created.
    auto program = testing::start_headless(data);
    ASSERT_NE(program.starttls_port, 0);
    ASSERT_NE(program.tls_port, 0);
    // Python's smtplib verifies the server against the CA file. It connects by name over STARTTLS
    // with a login, and by IP over implicit TLS, so the certificate must verify for both localhost
    // and 127.0.0.1.
    const char* script = R"(
import smtplib, ssl, sys
starttls, implicit, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=ca)
with smtplib.SMTP('localhost', starttls, timeout=20) as client:
    client.starttls(context=context)
    client.login('dev', 'any')
    client.sendmail('a@example.com', ['b@example.com'], b'Subject: starttls\r\n\r\nx\r\n')
with smtplib.SMTP_SSL('127.0.0.1', implicit, context=context, timeout=20) as client:
    client.sendmail('a@example.com', ['b@example.com'], b'Subject: implicit\r\n\r\nx\r\n')
)";
    ChildProcess client({"/usr/bin/python3", "-c", script, std::to_string(program.starttls_port),
                         std::to_string(program.tls_port), (data / "tls" / "ca.pem").string()});
    // The wait allows up to 60 seconds for both TLS sessions, each of which has a 20-second socket
    // timeout.
    EXPECT_EQ(client.wait(std::chrono::seconds(60)), 0) << client.error_output();
    program.process->terminate();
    program.process->wait();

    auto db = *db::Database::open(data / "quillmere.db");
    auto stored = *db->list_emails(std::nullopt, 10, 0);
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& email : stored) {
        SCOPED_TRACE(email.subject);
        // Each stored message keeps its SMTP session as a JSON object: client address, TLS
        // version, the port it arrived on, and the login user, which is null when there was no
        // login.
        const auto session = db->get_smtp_session(email.id).value();
        ASSERT_TRUE(session.is_object()) << session.dump();
        EXPECT_EQ(session["client"], "127.0.0.1");
        EXPECT_TRUE(session["tls"].get<std::string>().starts_with("TLSv1.")) << session.dump();
        const bool starttls = email.subject == "starttls";
        EXPECT_EQ(session["port"], starttls ? program.starttls_port : program.tls_port);
        EXPECT_EQ(session["auth_user"], starttls ? util::Json("dev") : util::Json(nullptr));
    }
}

TEST(Executable, VersionAndHelp) {
    ChildProcess version({testing::built_program("quillmere"), "--version"});
    // --version prints one line and exits 0, while an unknown option exits 2, not 1 like a failed
    // start.
    EXPECT_EQ(version.read_line().value_or(""), "Quillmere 1.0.2");
    EXPECT_EQ(version.wait(), 0);
    ChildProcess bad({testing::built_program("quillmere"), "--nope"});
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.error_output().find("unknown option --nope"), std::string::npos);
}

} // namespace
} // namespace quillmere::app
