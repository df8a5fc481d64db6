#pragma once
// Ends the process from any thread: flushes the logs, then leaves without running
// static destructors while other threads still use them.
namespace pelorin::server {

[[noreturn]] void exit_process(int status);

}  // namespace pelorin::server
