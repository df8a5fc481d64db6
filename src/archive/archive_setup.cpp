#include "archive/archive_manager.hpp"

namespace pelorin::archive {

// Apart from the manager, so the readers of an hour's files (extract.cpp) stand alone.
std::chrono::system_clock::time_point ArchiveSetup::now() const {
  return services.clock ? services.clock() : std::chrono::system_clock::now();
}

}  // namespace pelorin::archive
