#pragma once
// Readers that turn one result row of a listing query into a record. Columns
// are found by name, so listings may select them in any order or as aggregates.
#include <cstdint>
#include <optional>
#include <string>

#include "db/error.hpp"
#include "db/sqlite.hpp"
#include "stats/system_stats.hpp"

namespace pelorin::db {

struct StreamLogRow {
    std::int64_t id = 0;
    std::string timestamp;
    std::string message;
    std::string level;
};

struct SessionLogRow {
    std::int64_t id = 0;
    std::string session_id;
    std::string token;
    std::string ip;
    std::string stream_name;
    std::string request_type;
    std::string start_time;
    std::string last_activity;
    std::optional<std::string> end_time;
    std::int32_t api_notified = 0;
    std::int64_t bytes_downloaded = 0;
    std::int64_t segments_downloaded = 0;
    std::int64_t playlists_downloaded = 0;
    std::int64_t duration = 0;
};

DbResult<StreamLogRow> map_log_row(const Row& row);
DbResult<SessionLogRow> map_session_row(const Row& row);
// The session columns without `id` (left 0), for queries that do not select it.
DbResult<SessionLogRow> map_session_columns(const Row& row);
DbResult<stats::SystemStats> map_system_stats_row(const Row& row);

}  // namespace pelorin::db
