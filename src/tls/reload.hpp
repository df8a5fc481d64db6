#pragma once
// Makes the service pick up a new cert.pem and key.pem: `systemctl reload pelorin`,
// and when that does not succeed, `systemctl restart pelorin` without waiting for it.
#include <string>

#include "db/database.hpp"
#include "runtime/task.hpp"

namespace pelorin::tls {

// Reports only through log lines and system-log rows; never fails towards the caller.
// `systemctl` is the program run (a path, or a name looked up in PATH).
runtime::Task<void> reload_server_for_ssl(const db::Database& db, std::string systemctl);

}  // namespace pelorin::tls
