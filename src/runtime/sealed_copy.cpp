#include "runtime/sealed_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace pelorin::runtime {

namespace {

int make_sealed_file(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("pelorin-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    spdlog::debug("No memory file for a {}-byte body ({}): it is sent from memory", size, std::strerror(errno));
    return -1;
  }
  auto fail = [&](const char* step) {
    spdlog::debug("Memory file for a {}-byte body failed at {} ({}): it is sent from memory", size, step,
                  std::strerror(errno));
    ::close(fd);
    return -1;
  };
  // One allocation of the whole size up front, then the bytes in as few writes as the kernel takes.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("ftruncate");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // Sealed: nobody (not even this process by mistake) can change or cut what replies send.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail("sealing");
  return fd;
}

}  // namespace

SealedCopy::~SealedCopy() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) ::close(fd);
}

int SealedCopy::fd() const {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd != kUnmade) return fd;
  std::lock_guard lock(making_);
  fd = fd_.load(std::memory_order_relaxed);
  if (fd == kUnmade) {
    fd = make_sealed_file(data_, size_);
    fd_.store(fd, std::memory_order_release);
  }
  return fd;
}

}  // namespace pelorin::runtime
