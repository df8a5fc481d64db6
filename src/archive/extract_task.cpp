/*
 * Moves the synchronous extraction onto the blocking pool, so the awaiting coroutine does not hold
 * up a runtime thread while files are read.
 */
#include "archive/extract.hpp"

#include "runtime/blocking.hpp"

namespace pelorin::archive {

runtime::Task<std::expected<DvrSegment, std::string>> extract_dvr_segment(const ArchiveManager& manager,
                                                                          std::int64_t start_time,
                                                                          std::uint32_t ordinal) {
  // The job shares ownership of the setup, which therefore outlives the wait.
  std::shared_ptr<const ArchiveSetup> setup = manager.setup();
  auto job = [setup, start_time, ordinal] { return extract_dvr_segment_now(*setup, start_time, ordinal); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace pelorin::archive
