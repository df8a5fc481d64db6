#pragma once
// SQLite keeps the WAL index in data.db-shm and maps that file into memory. When the
// file can no longer be written where it lies (made immutable, truncated, its disk gone
// read-only), the next store into the mapping raises SIGBUS, which would end the
// process. The guard catches exactly those faults: the mapping is replaced in place
// by a private copy of what it held (zeros where nothing could be read), so the
// statement under way completes, and from then on the pool hands out no connection,
// so every database call fails with a clear error while the server goes on serving.
// Other faults keep their usual effect.
#include <string>

namespace pelorin::db {

// Installs the handler once per process; later calls do nothing.
void install_shm_fault_guard();

// True once a fault in a -shm mapping was caught; its path in `path` when given.
bool shm_fault_seen(std::string* path = nullptr);

}  // namespace pelorin::db
