// The store's schema (schema.cpp): applying it to a file on opening, and the one trigger that
// bulk deletions set aside. Internal to src/db.
#pragma once

#include "db/database.hpp"

struct sqlite3;

namespace quillmere::db {

// Creates what is missing, upgrades an older file and records the version, all in one
// transaction: a file is either upgraded whole or left as it was. A file from a newer version
// keeps its own schema, which this code's statements still fit.
Result<void> apply_schema(sqlite3* db);

// The statement that creates the trigger email_search_delete again, once a bulk deletion that
// dropped it has rebuilt the search index.
extern const char* const search_delete_trigger_sql;

} // namespace quillmere::db
