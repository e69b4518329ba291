// Times EmailProcessor::process on a 2 KB plain message and a 100 KB message with an attachment:
// into a database file (as the pipeline does) and into an in-memory one, routed either by an
// inbox pattern that matches the recipient or to the default inbox (whose lookup counts the
// messages already stored). Usage: email_process_bench [messages-2k] [messages-100k]
#include "db/database.hpp"
#include "email/processor.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

using namespace quillmere;

namespace {

// Builds the header block both messages share. The subject also goes into the Message-ID, so the
// two messages carry different IDs. The caller appends its own Content-Type line and the blank
// line that ends the headers.
std::string headers(const std::string& subject) {
    return "Message-ID: <bench-" + subject +
           "@example.com>\r\n"
           "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
           "From: \"Bench Sender\" <sender@example.com>\r\n"
           "To: Recipient <rcpt@example.com>\r\n"
           "Subject: " +
           subject +
           "\r\n"
           "MIME-Version: 1.0\r\n";
}

// Starts from a fixed opening that holds two URLs, then appends words until the text is at least
// `size` bytes long. A CRLF follows every twelfth word: after the twelfth append `i` is 12, so `i
// % 12 == 0`. The result can pass `size` by one word and its separator, and then gains a final
// CRLF.
std::string body_text(std::size_t size) {
    std::string text = "Hello,\r\nyour order is on its way: https://shop.example.com/orders/42\r\n"
                       "Track it at https://track.example.com/parcel/0042.\r\n";
    static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur"};
    std::size_t i = 0;
    while (text.size() < size) {
        text += words[i++ % 6];
        text += (i % 12 == 0) ? "\r\n" : " ";
    }
    return text + "\r\n";
}

std::string plain_2k() {
    std::string data = headers("Plain 2K") + "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // Subtracts 2 for the CRLF that body_text adds at the end, so the message lands at 2048 bytes,
    // or a few bytes over when the last word overshoots.
    data += body_text(2048 - data.size() - 2);
    return data;
}

std::string with_attachment_100k() {
    std::string data = headers("Attachment 100K") +
                       "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\r\n\r\n"
                       "--bench-boundary\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                       body_text(1500) +
                       "--bench-boundary\r\nContent-Type: application/pdf\r\n"
                       "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n";
    // The 64 base64 characters. `random() % 64` picks one per output byte, so the attachment looks
    // like real base64 text.
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A fixed seed gives every run the same attachment bytes, so timings from different runs
    // compare like for like.
    std::mt19937 random(42);
    // Adds 78-byte lines (76 characters and a CRLF) until the data is at least 102,360 bytes. The
    // 20-byte closing boundary then brings the total to roughly 100 KiB.
    while (data.size() < 100 * 1024 - 40) {
        for (int i = 0; i < 76; ++i)
            data += alphabet[random() % 64];
        data += "\r\n";
    }
    return data + "--bench-boundary--\r\n";
}

// Processor time of this process, user and system: on a shared machine it says more about the
// cost of a message than the wall clock does.
double cpu_seconds() {
    // Sums user and system time. The microsecond parts are added before dividing, so a sum above
    // one million still converts correctly.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the process's high-water mark and never falls. Each run's line therefore shows the
// peak of that run and of every run before it.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

enum class Routing { pattern, default_inbox };

void run(const char* label, const std::filesystem::path& db_path, Routing routing,
         const std::string& data, int count) {
    // Each file run opens its own database file (a.db to d.db), so messages stored in one run
    // never count toward another run's inbox lookups.
    auto opened = db::Database::open(db_path);
    if (!opened) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(),
                     opened.error().message.c_str());
        std::exit(1);
    }
    db::Database& db = **opened;
    // The default inbox exists in both modes. Only pattern mode adds the matching inbox, and an
    // inbox that cannot be created ends the program.
    if (!db.get_or_create_default_inbox() ||
        (routing == Routing::pattern && !db.create_inbox("Bench", "*@example.com"))) {
        std::fprintf(stderr, "cannot create the inboxes\n");
        std::exit(1);
    }
    // The same sender, recipient and bytes are processed on every call, both in the warm-up and in
    // the timed loop.
    smtp::RawSmtpMessage message{"sender@example.com", {"rcpt@example.com"}, data};
    for (int i = 0; i < 50; ++i) // warm-up: library set-up, statement caches, file growth
        (void)email::EmailProcessor::process(db, message);
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    int failures = 0;
    // A failed call is counted and the loop goes on. Failed calls stay in `count`, so the rates
    // include them.
    for (int i = 0; i < count; ++i)
        if (!email::EmailProcessor::process(db, message))
            ++failures;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    // Rates come from the full count. For example, 5000 messages in 2.5 s print 2000 messages/s
    // and 500 us/message.
    std::printf("%-44s %6zu bytes  %6d messages  %7.0f messages/s  %7.1f us/message  "
                "CPU %7.1f us/message  failures %d  peak RSS %ld KiB\n",
                label, data.size(), count, count / seconds, seconds * 1e6 / count,
                cpu * 1e6 / count, failures, peak_rss_kib());
}

} // namespace

int main(int argc, char** argv) {
    // Defaults are 5000 small and 1000 large messages. atoi turns a non-numeric argument into 0.
    int small = argc > 1 ? std::atoi(argv[1]) : 5000;
    int large = argc > 2 ? std::atoi(argv[2]) : 1000;
    // mkdtemp overwrites the six X characters in place through `data()`, which gives a fresh
    // private directory. A null return ends the program with status 1.
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "email-bench-XXXXXX").string();
    if (!mkdtemp(dir_template.data()))
        return 1;
    std::filesystem::path dir = dir_template;

    // Both messages are built once, before any timer starts, so building them is never measured.
    std::string plain = plain_2k();
    std::string attached = with_attachment_100k();
    run("2 KB plain, file, pattern inbox", dir / "a.db", Routing::pattern, plain, small);
    run("2 KB plain, file, default inbox", dir / "b.db", Routing::default_inbox, plain, small);
    run("2 KB plain, in memory, pattern inbox", ":memory:", Routing::pattern, plain, small);
    run("100 KB attachment, file, pattern inbox", dir / "c.db", Routing::pattern, attached, large);
    run("100 KB attachment, file, default inbox", dir / "d.db", Routing::default_inbox, attached,
        large);
    run("100 KB attachment, in memory, pattern inbox", ":memory:", Routing::pattern, attached,
        large);

    // Deletes the temporary directory with every database file the file runs created.
    std::filesystem::remove_all(dir);
    return 0;
}
