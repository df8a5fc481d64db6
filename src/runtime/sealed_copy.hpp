#pragma once
// A sealed in-memory file holding a copy of one immutable byte range, made on first use,
// so that a plain socket can be fed from it with sendfile(2) instead of copying the bytes
// through user space on every reply. It lives beside the bytes it copies and goes with
// them: whoever keeps the bytes alive (a cache, a reply in flight) keeps the file open.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pelorin::runtime {

class SealedCopy {
 public:
  // The range must stay unchanged and alive for as long as this object.
  SealedCopy(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  SealedCopy(const SealedCopy&) = delete;
  SealedCopy& operator=(const SealedCopy&) = delete;
  ~SealedCopy();

  // The file's descriptor, made (and its contents written and sealed) by the first caller;
  // -1 when no file could be made, and the bytes are then to be sent from memory.
  int fd() const;
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  static constexpr int kUnmade = -2;
  const std::uint8_t* data_;
  std::size_t size_;
  mutable std::atomic<int> fd_{kUnmade};
  mutable std::mutex making_;
};

}  // namespace pelorin::runtime
