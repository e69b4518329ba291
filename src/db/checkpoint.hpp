// The thread that copies the WAL back into the database file (checkpoint.cpp), and the WAL hook
// that wakes it. Internal to src/db.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace quillmere::db {

// Copies the WAL back into the database file on a thread and connection of its own, so that
// neither the committing thread nor the store's lock waits for it: readers and the writer go on
// while a passive checkpoint runs. Woken by the WAL hook after commits once the WAL has grown.
class Checkpointer {
public:
    // Begins after this many WAL pages (8 MiB).
    static constexpr int wake_pages = 2000;

    explicit Checkpointer(const std::filesystem::path& path);
    ~Checkpointer();

    bool running() const { return db_ != nullptr; }

    void request();

private:
    void run();

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The WAL hook of the store's own connection; `checkpointer` is the Checkpointer to wake.
int on_wal_commit(void* checkpointer, sqlite3* db, const char* name, int pages);

} // namespace quillmere::db
