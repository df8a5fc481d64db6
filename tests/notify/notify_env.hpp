#pragma once
// In-process notification tests: a real runtime, real child processes standing in
// for `ip` and `hostname`, and the default logger's lines captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "config/test_support.hpp"
#include "harness/files.hpp"
#include "notify/server_address.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::notify::test {

using namespace std::chrono_literals;
using pelorin::config::testing::LogCapture;

// Scripts named like the real programs: each call is appended to `calls.log`
// ("ip route get 8.8.8.8") and answered from a fixed table of outputs.
class FakePrograms {
 public:
  struct Outputs {
    std::string route4;       // ip route get <IPv4>
    std::string route6;       // ip -6 route get <IPv6>
    std::string host_list;    // hostname -I
    std::string interfaces;   // ip addr show
    double delay_seconds = 0; // before answering
    bool hang_route4 = false; // ip route get never ends
    bool no_hostname = false; // the program is missing
  };
  explicit FakePrograms(const Outputs& out) : dir_("pelorin-fake-programs") {
    dir_.write("route4.txt", out.route4);
    dir_.write("route6.txt", out.route6);
    dir_.write("hosts.txt", out.host_list);
    dir_.write("addrs.txt", out.interfaces);
    const auto d = dir_.path().string();
    const std::string log = "echo \"$(basename \"$0\") $*\" >> " + d + "/calls.log\n";
    const std::string wait = out.delay_seconds > 0 ? "sleep " + std::to_string(out.delay_seconds) + "\n" : "";
    write_script("ip", "#!/bin/sh\n" + log + wait + "case \"$*\" in\n" +
                           "  \"route get \"*) " + (out.hang_route4 ? "exec sleep 60 ;;\n" : "cat " + d + "/route4.txt ;;\n") +
                           "  \"-6 route get \"*) cat " + d + "/route6.txt ;;\n" +
                           "  \"addr show\") cat " + d + "/addrs.txt ;;\n" +
                           "  *) exit 2 ;;\nesac\n");
    if (!out.no_hostname) write_script("hostname", "#!/bin/sh\n" + log + wait + "cat " + d + "/hosts.txt\n");
  }
  AddressProbe probe(runtime::Duration limit = 5s) const {
    return AddressProbe{(dir_.path() / "ip").string(), (dir_.path() / "hostname").string(), limit};
  }
  std::vector<std::string> calls() const { return pelorin::test::read_lines(dir_.path() / "calls.log"); }

 private:
  void write_script(const std::string& name, const std::string& text) {
    const auto path = dir_.write(name, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  pelorin::test::TempDir dir_;
};

class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() : rt(4) { rt.start(); }
  ~NotifyTest() override {
    rt.stop();
    rt.join();
  }
  LogCapture logs;  // before the runtime's threads exist
  runtime::Runtime rt;
};

}  // namespace pelorin::notify::test
