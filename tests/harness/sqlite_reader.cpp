/*
 * Opens a SQLite file read-only and turns results into optional text, with rows keyed by column
 * name. query() and scalar() both prepare, bind, step and finalize a statement within one call,
 * and a failed prepare or step throws std::runtime_error with SQLite's message and the SQL.
 * count() builds on scalar(); tables() and columns() build on query(). The connection is opened
 * without SQLite's own mutex, so two threads must not use one reader at the same time.
 */
#include "harness/sqlite_reader.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace pelorin::test {

SqliteReader::SqliteReader(const std::filesystem::path& db) {
  if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // A failed open can still hand back a handle, and the destructor does not run when the
    // constructor throws. The message is copied first because it belongs to the handle.
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + db.string() + ": " + msg);
  }
  // A read that meets a lock held by the server retries for up to 5 seconds before it fails as
  // busy.
  sqlite3_busy_timeout(db_, 5000);
}

SqliteReader::~SqliteReader() { sqlite3_close(db_); }

std::vector<SqliteReader::Row> SqliteReader::query(std::string_view sql, const std::vector<std::string>& params) const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error("prepare failed: " + std::string(sqlite3_errmsg(db_)) + " in: " + std::string(sql));
  }
  // SQLite numbers parameters from 1, so params[0] fills ?1.
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  std::vector<Row> rows;
  while (true) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      throw std::runtime_error("query failed: " + msg + " in: " + std::string(sql));
    }
    Row row;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      std::optional<std::string> v;
      if (sqlite3_column_type(st, c) != SQLITE_NULL) {
        // The text call may convert the value, so it comes before the byte count, which then
        // measures the converted text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        v = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      }
      // Columns with the same name share one key and the last one wins; a join needs aliases to
      // keep both.
      row[sqlite3_column_name(st, c)] = std::move(v);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

std::optional<std::string> SqliteReader::scalar(std::string_view sql, const std::vector<std::string>& params) const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error("prepare failed: " + std::string(sqlite3_errmsg(db_)) + " in: " + std::string(sql));
  }
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  std::optional<std::string> v;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    v = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    throw std::runtime_error("query failed: " + msg + " in: " + std::string(sql));
  }
  sqlite3_finalize(st);
  return v;
}

std::int64_t SqliteReader::count(std::string_view table, std::string_view where,
                                 const std::vector<std::string>& params) const {
  std::string sql = "SELECT COUNT(*) FROM \"" + std::string(table) + "\"";
  // A table t with the condition id = ?1 becomes SELECT COUNT(*) FROM "t" WHERE id = ?1, and
  // params fill the placeholder.
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return std::stoll(scalar(sql, params).value_or("0"));
}

std::vector<std::string> SqliteReader::tables() const {
  std::vector<std::string> out;
  for (auto& r : query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    out.push_back(r["name"].value_or(""));
  return out;
}

std::vector<std::string> SqliteReader::columns(std::string_view table) const {
  std::vector<std::string> out;
  for (auto& r : query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {std::string(table)}))
    out.push_back(r["name"].value_or(""));
  return out;
}

}  // namespace pelorin::test
