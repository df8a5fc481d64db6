#include "runtime/allocator.hpp"

#include <malloc.h>

namespace pelorin::runtime {

namespace {
// Blocks below this come from the arenas, so a freed one is reused rather than
// unmapped (the allocator's own ceiling for this setting on 64-bit systems).
constexpr int kMapAbove = 32 << 20;
// Free memory an arena keeps at its top before it gives some back.
constexpr int kKeepFree = 64 << 20;
}  // namespace

void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
  ::mallopt(M_TRIM_THRESHOLD, kKeepFree);
}

}  // namespace pelorin::runtime
