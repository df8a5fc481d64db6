#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace pelorin::test {

// Read-only look into the server's SQLite database while it runs. Values come
// back as text (SQLite's own conversion); NULL is nullopt.
class SqliteReader {
 public:
  using Row = std::map<std::string, std::optional<std::string>>;

  explicit SqliteReader(const std::filesystem::path& db);  // throws when it cannot open
  ~SqliteReader();
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  // Runs one statement with positional text parameters (?1, ?2 ...).
  std::vector<Row> query(std::string_view sql, const std::vector<std::string>& params = {}) const;
  // First column of the first row; nullopt when there is no row or it is NULL.
  std::optional<std::string> scalar(std::string_view sql, const std::vector<std::string>& params = {}) const;
  std::int64_t count(std::string_view table, std::string_view where = "",
                     const std::vector<std::string>& params = {}) const;
  std::vector<std::string> tables() const;
  std::vector<std::string> columns(std::string_view table) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace pelorin::test
