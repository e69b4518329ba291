// The checkpoint thread: its own connection to the file, woken by the store's commits once the
// WAL has grown, so that copying the WAL back never holds up a commit.
#include "db/checkpoint.hpp"

#include <sqlite3.h>

namespace quillmere::db {

Checkpointer::Checkpointer(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, 5000);
    // A connection that has not read the file yet does not know it is in WAL mode, and its
    // checkpoints do nothing.
    if (sqlite3_exec(db_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    sqlite3_close_v2(db_);
}

void Checkpointer::request() {
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    wake_.notify_one();
}

void Checkpointer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_)
            return;
        wanted_ = false;
        lock.unlock();
        // A busy or partial checkpoint is retried at the next request.
        (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

// Replaces SQLite's own automatic checkpoint, which is a WAL hook too; that one still runs here,
// in the committing connection, should the thread fall far behind.
int on_wal_commit(void* checkpointer, sqlite3* db, const char* name, int pages) {
    constexpr int fallback_pages = 10000;
    if (pages >= fallback_pages)
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else if (pages >= Checkpointer::wake_pages)
        static_cast<Checkpointer*>(checkpointer)->request();
    return SQLITE_OK;
}

} // namespace quillmere::db
