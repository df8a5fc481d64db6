#pragma once
// SQLite keeps the WAL index in data.db-shm and maps that file into memory. When the
// file can no longer be written where it lies (made immutable, truncated, its disk gone
// read-only), the next touch of the mapping raises SIGBUS. No thread can go on safely
// from there: any connection or the checkpointer may meet the same page at any moment,
// and a private stand-in for the index lets them write frames that no other process
// (nor the next start) would find, which can cost committed rows. So the process
// ends at once, before any further write, with one clear line on standard error and
// a status of its own; the service restarts it. Everything committed is in the WAL
// or the database file, and the next open rebuilds the index from them.
// Other faults keep their usual effect.
#include <string>

namespace pelorin::db {

// The exit status of a process ended by a fault in a -shm mapping.
inline constexpr int kShmFaultExitStatus = 75;

// The line written to standard error before that exit starts with this text,
// followed by the file's path.
inline constexpr const char* kShmFaultLine = "FATAL: the database's shared-memory file could not be read or written: ";

// Installs the handler once per process; later calls do nothing.
void install_shm_fault_guard();

}  // namespace pelorin::db
