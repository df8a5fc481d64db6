// The notification document as the API receives it, the type-list rule, and the
// reading of the programs' output that finds this server's address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notify/notification.hpp"
#include "notify/server_address.hpp"

namespace pelorin::notify {
namespace {

// Checks, against fixed expected results, how a session notification becomes JSON, which
// notification types a type list turns on, and how a server address is picked out of program
// output. The document tests start from the sample session built here, change the token and user
// agent of a copy, and compare the written text or parse it back. The type and address tests are
// mostly tables: a row holds an input and the results it must give, and a loop runs the rows.
// Program output is passed in as plain text, and the tests share no state, so they can run in any
// order.
ApiNotification running_session() {
  return ApiNotification{
      .notification_type = "session_start",
      .timestamp = "2025-03-01T12:00:05.250+00:00",
      .session_data = {.session_id = "s-1",
                       .stream_name = "news",
                       .token = "tok",
                       .start_time = "2025-03-01T12:00:00+00:00",
                       .active = true,
                       .bytes_downloaded = 42,
                       .last_activity = "2025-03-01T12:00:04+00:00",
                       .ip = "10.1.2.3",
                       .duration = -5,
                       .playlists_downloaded = 3,
                       .segments_downloaded = 7,
                       .request_type = "live-hls"},
      .server_info = {.server_address = "203.0.113.9", .cluster_id = "cluster_01",
                      .timestamp = "2025-03-01T12:00:00.000001+00:00"},
  };
}

TEST(NotificationDocument, CompactWithEveryKeyInOrder) {
  const auto text = serialize_api_notification(running_session());
  // Comparing the whole text pins key order and spacing, which a parsed comparison would miss. The
  // sample leaves out end_time, user_agent, blocked and api_notified, so their null and false come
  // from the defaults, and the keys are written all the same. A negative duration goes out as it
  // is.
  EXPECT_EQ(text,
            R"({"notification_type":"session_start","timestamp":"2025-03-01T12:00:05.250+00:00",)"
            R"("session_data":{"session_id":"s-1","stream_name":"news","token":"tok",)"
            R"("start_time":"2025-03-01T12:00:00+00:00","end_time":null,"active":true,"bytes_downloaded":42,)"
            R"("last_activity":"2025-03-01T12:00:04+00:00","ip":"10.1.2.3","user_agent":null,"duration":-5,)"
            R"("playlists_downloaded":3,"segments_downloaded":7,"blocked":false,"request_type":"live-hls",)"
            R"("api_notified":false},"server_info":{"server_address":"203.0.113.9","cluster_id":"cluster_01",)"
            R"("timestamp":"2025-03-01T12:00:00.000001+00:00"}})");
}

TEST(NotificationDocument, TextsAreEscapedAsJsonRequiresAndNoFurther) {
  struct Case {
    std::string value;
    // The expected JSON text, including its surrounding quotes.
    std::string written;
  };
  const std::vector<Case> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there", R"("tab\there")"},
      {std::string("x\x01y"), R"("x\u0001y")"},
      {std::string("\x1f"), R"("\u001f")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"café", "\"café\""},
      {std::string("del\x7f"), std::string("\"del\x7f\"")},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    auto n = running_session();
    n.session_data.token = c.value;
    n.session_data.user_agent = c.value;
    const auto text = serialize_api_notification(n);
    // The comma closes the match: without it, extra text after the expected value would go
    // unnoticed. It works because neither key is the last in session_data.
    EXPECT_NE(text.find("\"token\":" + c.written + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"user_agent\":" + c.written + ","), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json::parse(text)["session_data"]["token"], c.value);
  }
}

// A token percent-decoded from the query (?token=%FF) may be any bytes: the document
// stays valid JSON, each ill-formed part written as U+FFFD, the rest unchanged.
TEST(NotificationDocument, TextsThatAreNotUtf8StillMakeValidJson) {
  struct Case {
    std::string value;
    std::string read_back;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The count of U+FFFD matters: a cut two-byte character gives one, while the overlong C0 AF
  // gives two and the surrogate ED A0 80 three, one for each byte. The surrogate literal is split
  // before "b" because b is a hex digit and would otherwise be read as part of the \x80 escape.
  const std::vector<Case> cases = {
      {"\xFF", fffd},                              // %FF
      {"tok\xC3", "tok" + fffd},                   // cut in the middle of a character
      {"\xC0\xAF", fffd + fffd},                   // overlong form
      {"a\xED\xA0\x80" "b", "a" + fffd + fffd + fffd + "b"},  // a surrogate
      {"caf\xC3\xA9\xFE\"", "caf\xC3\xA9" + fffd + "\""},  // valid parts and escapes kept
  };
  for (const auto& c : cases) {
    auto n = running_session();
    n.session_data.token = c.value;
    n.session_data.user_agent = c.value;
    const auto text = serialize_api_notification(n);
    nlohmann::json doc;
    // An assertion that stops the test, since the checks below read from the parsed document. The
    // parser itself rejects ill-formed UTF-8, so a raw byte that slipped through would fail here.
    ASSERT_NO_THROW(doc = nlohmann::json::parse(text)) << text;
    EXPECT_EQ(doc["session_data"]["token"], c.read_back);
    EXPECT_EQ(doc["session_data"]["user_agent"], c.read_back);
    EXPECT_EQ(doc["session_data"]["session_id"], "s-1");
  }
  EXPECT_EQ(running_session().session_data.token, "tok");
}

// Fraction digits come in groups of three: none, 3, 6 or 9, whichever is the shortest that loses
// nothing. So 250 ms is written .250 and not .25, and 7 ns needs all nine digits.
TEST(NotificationDocument, TimesAreUtcWithTheFewestFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / 3 / 1} + hours{12} + seconds{5};
  EXPECT_EQ(notification_time(base), "2025-03-01T12:00:05+00:00");
  EXPECT_EQ(notification_time(base + milliseconds{250}), "2025-03-01T12:00:05.250+00:00");
  EXPECT_EQ(notification_time(base + microseconds{250001}), "2025-03-01T12:00:05.250001+00:00");
  EXPECT_EQ(notification_time(base + nanoseconds{7}), "2025-03-01T12:00:05.000000007+00:00");
}

TEST(NotificationTypes, OnlyALoneAllOrTheNameEnablesAType) {
  struct Case {
    std::vector<std::string> types;
    bool start, close, update;
  };
  // "all" counts only as the sole entry: next to "session_start" it adds nothing, and just that
  // one type is on. Names match case-sensitively, and an empty list turns everything off.
  const std::vector<Case> cases = {
      {{"all"}, true, true, true},
      {{"session_start"}, true, false, false},
      {{"all", "session_start"}, true, false, false},
      {{"all", "session_close"}, false, true, false},
      {{"ALL"}, false, false, false},
      {{"Session_Start"}, false, false, false},
      {{}, false, false, false},
      {{"session_update", "session_close"}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.types).dump());
    EXPECT_EQ(notification_type_enabled(c.types, kSessionStart), c.start);
    EXPECT_EQ(notification_type_enabled(c.types, kSessionClose), c.close);
    EXPECT_EQ(notification_type_enabled(c.types, kSessionUpdate), c.update);
  }
}

using Found = std::optional<std::string>;

TEST(ServerAddressOutput, RouteSourceAddresses) {
  struct Case {
    std::string output;
    Found v4, v6;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8 via 10.0.0.1 dev eth0 src 203.0.113.9 uid 0 \n    cache \n", "203.0.113.9", std::nullopt},
      // Private and loopback sources are not taken; a later line still can be.
      {"8.8.8.8 via 192.168.1.1 dev wlan0 src 192.168.1.10 uid 1000\n", std::nullopt, std::nullopt},
      {"x src 127.0.0.1 y\nx src 198.51.100.7 y\n", "198.51.100.7", std::nullopt},
      // Nothing after the address: no space to end it.
      {"8.8.8.8 dev eth0 src 203.0.113.9", std::nullopt, std::nullopt},
      {"8.8.8.8 dev eth0 src 203.0.113.9\r\n", std::nullopt, std::nullopt},
      {"8.8.8.8 dev eth0 src 203.0.113.9 \r\n", "203.0.113.9", std::nullopt},
      // Class edges: 172.16/12 is private, its neighbours are public.
      {"a src 172.16.0.1 b\na src 172.31.255.255 b\na src 172.15.0.1 b\n", "172.15.0.1", std::nullopt},
      {"a src 172.32.0.1 b\n", "172.32.0.1", std::nullopt},
      {"a src 169.254.3.4 b\n", "169.254.3.4", std::nullopt},
      {"a src 100.64.0.1 b\n", "100.64.0.1", std::nullopt},
      {"a src 0.0.0.0 b\n", "0.0.0.0", std::nullopt},
      {"a src 010.1.2.3 b\n", std::nullopt, std::nullopt},
      {"a src 1.2.3.4.5 b\n", std::nullopt, std::nullopt},
      {"srcs 203.0.113.9 b\n", std::nullopt, std::nullopt},
      {"2001:4860:4860::8888 from :: via fe80::1 dev eth0 src 2001:db8::5 metric 1024 pref medium\n", std::nullopt,
       "2001:db8::5"},
      {"x src fd00::2 y\nx src ::1 y\n", std::nullopt, std::nullopt},
      {"x src fe80::1 y\n", std::nullopt, "fe80::1"},
      {"", std::nullopt, std::nullopt},
      {"RTNETLINK answers: Network is unreachable\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Both readers get the same output, so a row also shows that neither takes an address of the
    // other family.
    EXPECT_EQ(public_ipv4_from_route(c.output), c.v4);
    EXPECT_EQ(public_ipv6_from_route(c.output), c.v6);
  }
}

TEST(ServerAddressOutput, HostAddressWords) {
  const std::vector<std::pair<std::string, Found>> cases = {
      {"192.168.1.10 203.0.113.9 \n", "203.0.113.9"},
      {"10.0.0.5 2001:db8::7 198.51.100.1\n", "198.51.100.1"},  // IPv4 first, wherever it stands
      {"10.0.0.5 fd00::5 2001:db8::7\n", "2001:db8::7"},
      {"10.0.0.5 fe80::1\n", "fe80::1"},  // link-local counts as public here
      {"10.0.0.5\u00a0203.0.113.4\u3000", "203.0.113.4"},  // any Unicode white space separates
      {"203.000.113.4 1234567890123456", std::nullopt},
      {"192.168.0.1 10.1.1.1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(public_address_from_host_list(output), expected) << output;
}

TEST(ServerAddressOutput, InterfaceList) {
  const std::string host = R"(1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000
    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00
    inet 127.0.0.1/8 scope host lo
       valid_lft forever preferred_lft forever
    inet6 ::1/128 scope host
       valid_lft forever preferred_lft forever
2: eth0@if9: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default qlen 1000
    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0
    inet 10.0.0.3/8 scope global eth0
    inet6 fd12::3/64 scope global
    inet6 fe80::a8c1:abff:fe12:3456/64 scope link
)";
  auto found = addresses_from_interfaces(host);
  // The fe80 address is not reported as public here, unlike in the route and host list readers.
  EXPECT_EQ(found.public_address, std::nullopt);
  EXPECT_EQ(found.private_ipv4, "192.168.1.10");  // the first one seen
  EXPECT_EQ(found.private_ipv6, "fd12::3");

  found = addresses_from_interfaces(host + "    inet 127.5.0.1/8 scope host lo\n    inet 198.51.100.4/32 scope global eth0\n");
  EXPECT_EQ(found.public_address, "198.51.100.4");

  // A line that mentions ::1 anywhere is passed over, even a global address.
  found = addresses_from_interfaces("    inet6 2001:db8::1/64 scope global\n    inet6 2001:db8::2/64 scope global\n");
  // The first address ends in ::1, so its line is skipped as if it were loopback, and the second
  // is taken.
  EXPECT_EQ(found.public_address, "2001:db8::2");
  // Without a prefix length nothing is taken.
  found = addresses_from_interfaces("    inet 203.0.113.9 peer\n    inet6 2001:db8::9 x\n");
  EXPECT_EQ(found.public_address, std::nullopt);
  // 127.0.0.1 on a line hides the whole line.
  found = addresses_from_interfaces("    inet 203.0.113.9/24 brd 127.0.0.1\n");
  EXPECT_EQ(found.public_address, std::nullopt);
  EXPECT_EQ(addresses_from_interfaces("").private_ipv4, std::nullopt);
}

}  // namespace
}  // namespace pelorin::notify
