/*
 * Returns paths fixed at build time, each from a macro the build has to define.
 */
#include "harness/paths.hpp"

namespace pelorin::test {
const char* pelorin_binary() { return PELORIN_BINARY; }
const char* source_dir() { return PELORIN_SOURCE_DIR; }
const char* test_data_dir() { return PELORIN_TEST_DATA_DIR; }
const char* media_cache_dir() { return PELORIN_MEDIA_CACHE_DIR; }
}  // namespace pelorin::test
