#include "runtime/allocator.hpp"

#include <malloc.h>

#include <atomic>

namespace pelorin::runtime {

namespace {
// Blocks below this come from the arenas, so a freed one is reused rather than
// unmapped (the allocator's own ceiling for this setting on 64-bit systems).
constexpr int kMapAbove = 32 << 20;
// Free memory an arena keeps at its top before it gives some back.
constexpr int kKeepFree = 64 << 20;
// Noted frees past which a trim is worth its walk over the arenas.
constexpr std::size_t kTrimAfter = 16 << 20;

std::atomic<std::size_t> noted{0};
}  // namespace

void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
  ::mallopt(M_TRIM_THRESHOLD, kKeepFree);
}

void note_freed(std::size_t bytes) { noted.fetch_add(bytes, std::memory_order_relaxed); }

bool return_freed_memory() {
  if (noted.load(std::memory_order_relaxed) < kTrimAfter) return false;
  noted.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
  return true;
}

}  // namespace pelorin::runtime
