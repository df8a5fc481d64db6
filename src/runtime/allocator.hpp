#pragma once
// Process-wide settings of the C allocator.

namespace pelorin::runtime {

// Memory the server frees is kept for its next use instead of going back to the
// kernel at once: segment buffers and the decoder state of a stream probe come
// and go every few seconds, and fresh pages cost a fault each on first touch,
// far more than the copy or the decode that fills them. Call before any thread starts.
void keep_freed_memory();

}  // namespace pelorin::runtime
