#pragma once
#include <cstdint>
#include <string>

#include "harness/wait.hpp"

namespace pelorin::test {

// A TCP port that is free on all addresses right now and that this process has
// not handed out before. Picked at random outside the kernel's ephemeral range
// so parallel test processes and outgoing connections rarely collide.
std::uint16_t free_port();

// A listening TCP socket (close-on-exec) on 127.0.0.1:port; throws when it cannot be made.
int listen_on(std::uint16_t port);

// True when something accepts TCP connections at host:port.
bool port_open(const std::string& host, std::uint16_t port);
// Waits until host:port accepts connections.
bool wait_for_port(const std::string& host, std::uint16_t port, Duration timeout);

// http://127.0.0.1:<port> of a port where nothing listens (a dead upstream).
std::string dead_url(const std::string& path = "/");

}  // namespace pelorin::test
