#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace pelorin::runtime {

// Raises the soft limit on open descriptors to the hard limit, so thousands of
// viewer connections fit (services often start with a soft limit of 1,024).
// Returns the soft limit in force afterwards; 0 when it cannot be read.
std::uint64_t raise_open_file_limit();

}  // namespace pelorin::runtime
