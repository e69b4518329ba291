// A second, raw connection to a store's file: for looking at what the program wrote and for
// planting rows, triggers or damage the program itself would never write. Failures throw, which
// fails the test that made the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace quillmere::testing {

class RawSqlite {
public:
    explicit RawSqlite(const std::filesystem::path& path);
    ~RawSqlite();
    RawSqlite(const RawSqlite&) = delete;
    RawSqlite& operator=(const RawSqlite&) = delete;

    void exec(const std::string& sql);
    // The integer in the first column of the first row, e.g. of "SELECT COUNT(*) FROM email".
    std::int64_t integer(const std::string& sql);
    std::int64_t count_rows(const std::string& table) {
        return integer("SELECT COUNT(*) FROM " + table);
    }
    // The first column of every row as text.
    std::vector<std::string> texts(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

} // namespace quillmere::testing
