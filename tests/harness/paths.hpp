#pragma once

namespace pelorin::test {
// Where the built server binary is, for black-box runs.
const char* pelorin_binary();
const char* source_dir();
const char* test_data_dir();
// Generated media shared by all test processes of one build tree.
const char* media_cache_dir();
}  // namespace pelorin::test
