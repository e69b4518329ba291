// Storage throughput and query latency on a real file, the way the pipeline and the page use it.
//   storage_bench [--messages N] [--total N] [--batch N] [--dir DIR] [--keep]
// Inserts N messages (about 2 KB, one attachment, two links each), --batch to a transaction as
// the pipeline stores what is queued together, and reports messages per second; then fills the
// file up to --total messages and times the page's queries, and the peak RSS at both sizes.
#include "db/database.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quillmere::db::Database;
using quillmere::db::NewEmail;

// Milliseconds elapsed since `start`, as a fraction.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every field comes from `n`. Senders cycle through 50 addresses and recipients through 7. The
// subject carries "#n". received_at moves one second per message. The body repeats a 53-byte
// sentence until it reaches 800 bytes, which takes 16 copies, or 848 bytes.
NewEmail make_email(const std::string& inbox_id, int n) {
    NewEmail e;
    e.inbox_id = inbox_id;
    e.message_id = "msg" + std::to_string(n) + "@bench.test";
    e.from_address = "sender" + std::to_string(n % 50) + "@bench.test";
    e.from_name = "Sender " + std::to_string(n % 50);
    e.to_addresses = "[\"user" + std::to_string(n % 7) + "@example.com\"]";
    e.subject = "Order confirmation #" + std::to_string(n);
    std::string text;
    while (text.size() < 800)
        text += "Thank you for your order. Your items will ship soon. ";
    e.text_body = text;
    e.html_body = "<p>" + text + "</p>";
    e.raw_source = "Subject: " + e.subject + "\r\n\r\n" + text;
    e.headers_json = R"({"Subject":[")" + e.subject + R"("]})";
    // The recorded size is the raw source plus the HTML body, not the sum of every field.
    e.size_bytes = static_cast<std::int64_t>(e.raw_source.size() + e.html_body.size());
    e.received_at = 1700000000 + n;
    return e;
}

// Returns the samples sorted, so report can read the median and p90 straight from their positions.
template <typename F> std::vector<double> time_runs(int runs, F&& f) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        samples.push_back(ms_since(start));
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// VmHWM is the peak resident size in kB. atof reads the number and stops at " kB", and dividing by
// 1024 gives MiB. If the line is absent the result is 0.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Median is `samples[size / 2]` and p90 is `samples[size * 9 / 10]`. With 20 runs these are
// indices 10 and 18; with 5 runs they are 2 and 4, so p90 is then the maximum. There must be at
// least one sample.
void report(const char* name, const std::vector<double>& samples) {
    std::printf("%-34s median %8.3f ms   p90 %8.3f ms   min %8.3f ms\n", name,
                samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples.front());
}

} // namespace

int main(int argc, char** argv) {
    int messages = 10000;
    int total = 100000;
    int batch = 32;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "quillmere-storage-bench";
    bool keep = false;
    // --keep takes no value. An option that needs a value but comes last stops parsing. An unknown
    // option is skipped, and the word after it is then read as an option in turn.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
            continue;
        }
        if (i + 1 == argc)
            break;
        if (arg == "--messages")
            messages = std::atoi(argv[++i]);
        else if (arg == "--total")
            total = std::atoi(argv[++i]);
        else if (arg == "--batch")
            batch = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--dir")
            dir = argv[++i];
    }
    // Anything already in the directory, including a --dir given by the user, is deleted before
    // the run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "quillmere.db";

    auto opened = Database::open(path);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
        return 1;
    }
    auto db = *opened;
    const auto inbox = db->get_or_create_default_inbox();
    // A 600-byte attachment. Together with the 848-byte body it makes each message about 2 KB.
    const std::string attachment(600, 'a');
    const std::vector<std::string> links = {"https://example.com/track?id=1",
                                            "https://example.com/unsubscribe"};

    // A failed message insert ends the program. Results from the attachment and link inserts are
    // ignored.
    auto store = [&](int n) {
        auto id = db->insert_email(make_email(inbox->id, n));
        if (!id) {
            std::fprintf(stderr, "insert failed: %s\n", id.error().message.c_str());
            std::exit(1);
        }
        (void)db->insert_attachment(*id, "receipt.pdf", "application/pdf", attachment);
        (void)db->insert_link_checks(*id, links);
    };
    // Messages [from, to) in transactions of `size`, each message a savepoint, as the pipeline
    // stores them.
    auto store_range = [&](int from, int to, int size) {
        // One outer transaction per chunk. With 10,000 messages and a batch of 32, that is 313
        // transactions, the last one holding 16 messages.
        for (int first = from; first < to; first += size) {
            (void)db->transaction([&]() -> quillmere::db::Result<void> {
                // `std::min` keeps the last chunk from going past `to`.
                for (int n = first; n < std::min(to, first + size); ++n)
                    (void)db->transaction([&]() -> quillmere::db::Result<void> {
                        store(n);
                        return {};
                    });
                return {};
            });
        }
    };

    const auto start = Clock::now();
    store_range(0, messages, batch);
    const double elapsed = ms_since(start);
    std::printf("stored %d messages (message + attachment + 2 links each), %d to a transaction, in "
                "%.0f ms: %.0f messages/s; peak RSS %.1f MiB\n",
                messages, batch, elapsed, messages / (elapsed / 1000.0), peak_rss_mib());

    // Fills the file up to --total in untimed chunks of 256. If --total is not above --messages,
    // nothing is added.
    store_range(messages, total, 256);
    // A second inbox with a pattern, so list_inboxes counts more than one group.
    auto other = db->create_inbox("Orders", "*@orders.test");
    // Numbers from `total` upward keep these message IDs and subjects apart from the main inbox's.
    for (int n = 0; n < 100; ++n) {
        auto e = make_email(other->id, total + n);
        (void)db->insert_email(e);
    }
    std::printf("file holds %lld messages, %.1f MiB; peak RSS %.1f MiB\n",
                static_cast<long long>(*db->total_email_count()),
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), peak_rss_mib());

    // An empty optional means no inbox filter: the query covers every inbox.
    const std::optional<std::string> all;
    const std::optional<std::string> main_inbox = inbox->id;
    const std::optional<std::string> small_inbox = other->id;
    report("list_emails(all, 200)", time_runs(50, [&] { (void)db->list_emails(all, 200, 0); }));
    report("list_emails(main inbox, 200)",
           time_runs(50, [&] { (void)db->list_emails(main_inbox, 200, 0); }));
    report("list_emails(small inbox, 200)",
           time_runs(50, [&] { (void)db->list_emails(small_inbox, 200, 0); }));
    report("list_inboxes", time_runs(20, [&] { (void)db->list_inboxes(); }));
    report("search_emails(\"order\") hit, every row",
           time_runs(20, [&] { (void)db->search_emails("order", all); }));
    // Subjects are "Order confirmation #n". With the default total of 100,000, only n = 77777
    // starts with "77777". Numbers starting with "77" come to 1 + 10 + 100 + 1000 = 1,111, and "n
    // #7" matches 11,111 subjects. The hit counts in these labels hold only for that default.
    report("search_emails(\"#77777\") one hit",
           time_runs(20, [&] { (void)db->search_emails("#77777", all); }));
    report("search_emails(\"#77\") 1,111 hits",
           time_runs(20, [&] { (void)db->search_emails("#77", all); }));
    report("search_emails(\"n #7\") 11,111 hits",
           time_runs(20, [&] { (void)db->search_emails("n #7", all); }));
    report("search_emails(\"zzz\") miss", time_runs(20, [&] { (void)db->search_emails("zzz", all); }));
    report("search_emails(\"ship tomorrow\") miss",
           time_runs(20, [&] { (void)db->search_emails("ship tomorrow", all); }));
    report("search_emails(\"order\") small inbox",
           time_runs(20, [&] { (void)db->search_emails("order", small_inbox); }));
    report("search_emails(\"#77777\") main inbox",
           time_runs(20, [&] { (void)db->search_emails("#77777", main_inbox); }));
    report("search_emails(\"ship__soon\") wildcards split it",
           time_runs(5, [&] { (void)db->search_emails("ship__soon", all); }));
    report("search_emails(\"ab\") short, scans", time_runs(5, [&] { (void)db->search_emails("ab", all); }));
    report("get_stats (two counts)", time_runs(20, [&] {
               (void)db->total_email_count();
               (void)db->total_unread_count();
           }));
    // The deletion is timed once. If it fails, value_or prints 0 messages.
    const auto delete_start = Clock::now();
    const auto deleted = db->delete_all_emails(main_inbox);
    std::printf("delete_all_emails(main inbox): %llu messages in %.0f ms\n",
                static_cast<unsigned long long>(deleted.value_or(0)), ms_since(delete_start));
    // With --keep the file stays on disk for inspection after the run.
    if (!keep)
        std::filesystem::remove_all(dir);
    return 0;
}
