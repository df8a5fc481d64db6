#pragma once
// Process-wide settings of the C allocator.
#include <cstddef>

namespace pelorin::runtime {

// Memory the server frees is kept for its next use instead of going back to the
// kernel at once: segment buffers and the decoder state of a stream probe come
// and go every few seconds, and fresh pages cost a fault each on first touch,
// far more than the copy or the decode that fills them. Call before any thread starts.
void keep_freed_memory();

// Memory that will not be asked for again soon (closed connections, request bodies of
// clients that left). Counted only: return_freed_memory decides from the count.
void note_freed(std::size_t bytes);
// Once enough has been noted since the last time, gives the free pages of every
// arena back to the system (each thread's arena keeps them otherwise, whatever
// keep_freed_memory set). Cheap when there is nothing to do. Returns whether it trimmed.
bool return_freed_memory();

}  // namespace pelorin::runtime
