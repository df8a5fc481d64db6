#pragma once
// FIFO over one circular buffer that doubles when full and is kept while it empties
// and fills again: a value passing through costs no allocation of its own (a deque of
// large values allocates, and the receiving thread frees, one block per value).
#include <cstddef>
#include <memory>
#include <utility>

namespace pelorin::runtime::detail {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& o) noexcept { swap(o); }
  RingQueue& operator=(RingQueue&& o) noexcept {
    if (this != &o) {
      RingQueue gone(std::move(*this));
      swap(o);
    }
    return *this;
  }
  ~RingQueue() { release(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& front() noexcept { return buf_[head_]; }
  const T& front() const noexcept { return buf_[head_]; }
  // The value `i` places behind the front.
  T& operator[](std::size_t i) noexcept { return buf_[slot(i)]; }
  const T& operator[](std::size_t i) const noexcept { return buf_[slot(i)]; }

  void push_back(T&& value) {
    if (size_ == cap_) grow();
    std::construct_at(buf_ + slot(size_), std::move(value));
    ++size_;
  }
  void push_back(const T& value) {
    T copy(value);
    push_back(std::move(copy));
  }

  void pop_front() noexcept {
    std::destroy_at(buf_ + head_);
    head_ = slot(1);
    --size_;
  }

  void clear() noexcept {
    while (size_ != 0) pop_front();
    head_ = 0;
  }

  void swap(RingQueue& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  // The capacity is a power of two, so a wrap is a mask.
  std::size_t slot(std::size_t offset) const noexcept { return (head_ + offset) & (cap_ - 1); }

  void grow() {
    const std::size_t cap = cap_ == 0 ? 8 : cap_ * 2;
    std::allocator<T> alloc;
    T* fresh = alloc.allocate(cap);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved) std::construct_at(fresh + moved, std::move_if_noexcept(buf_[slot(moved)]));
    } catch (...) {
      for (std::size_t i = 0; i < moved; ++i) std::destroy_at(fresh + i);
      alloc.deallocate(fresh, cap);
      throw;
    }
    const std::size_t size = size_;
    release();
    buf_ = fresh;
    cap_ = cap;
    size_ = size;
  }

  void release() noexcept {
    clear();
    if (buf_) std::allocator<T>{}.deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pelorin::runtime::detail
