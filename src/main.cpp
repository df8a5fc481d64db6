#include "runtime/allocator.hpp"
#include "runtime/open_files.hpp"
#include "runtime/runtime.hpp"
#include "server/inherited_listeners.hpp"
#include "server/process_exit.hpp"
#include "server/startup.hpp"

namespace pelorin {
const char* version();
}

int main(int argc, char** argv) {
  if (auto status = pelorin::server::handle_arguments(argc, argv, pelorin::version(), stdout, stderr)) return *status;
  // First, before anything can start a child that would inherit them.
  auto inherited = pelorin::server::InheritedListeners::from_environment();
  pelorin::runtime::keep_freed_memory();
  pelorin::runtime::ignore_sigpipe();
  pelorin::runtime::raise_open_file_limit();
  {
    pelorin::runtime::Runtime runtime;
    runtime.block_on(pelorin::server::startup(std::move(inherited)));
    runtime.stop();
    runtime.join();
  }
  // Detached tasks may still hold process-wide values; leave without static destructors.
  pelorin::server::exit_process(0);
}
