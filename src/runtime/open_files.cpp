/*
 * Copies the hard descriptor limit over the soft one; the local copy changes only once setrlimit
 * succeeds, so a refusal returns the old soft limit.
 */
#include "runtime/open_files.hpp"

#include <sys/resource.h>

namespace pelorin::runtime {

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit wanted = lim;
    wanted.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) lim = wanted;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace pelorin::runtime
