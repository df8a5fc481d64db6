#pragma once
// The database schema: the statements init_db runs, in order.
#include <span>

namespace pelorin::db {

// The three pragmas, the ten CREATE TABLE IF NOT EXISTS statements, then the
// indexes of the tables that no viewer request writes to.
std::span<const char* const> init_statements();

// Just the ten table statements, in schema order.
std::span<const char* const> table_statements();

}  // namespace pelorin::db
