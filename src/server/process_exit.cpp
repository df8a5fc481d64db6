/*
 * Pushes out what the logger and both stdio streams still buffer, because _exit flushes neither.
 */
#include "server/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

#include <spdlog/spdlog.h>

namespace pelorin::server {

void exit_process(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace pelorin::server
