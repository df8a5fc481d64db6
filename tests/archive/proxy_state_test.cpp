// The archive proxy's sessions and segment numbering: numbers per session, the
// replacement of a viewer's earlier session, expiry, old-mapping clean-up, and
// that a request only ever finds a mapping of its own channel, name and token.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "archive/proxy_state.hpp"

namespace pelorin::archive::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Drives the proxy's session and segment stores directly, with no server or network. Both stores
// read one hand-set clock, so moving it ages sessions and cached segments together without
// sleeping. Tests first open a session, then map upstream names to numbers under its id, and look
// them up again by channel, name and token. Opening a session also acts on the segment store,
// which is why the last test checks cache contents after it.
class ProxyStateTest : public ::testing::Test {
 protected:
  ProxyStateTest() {
    // The lambdas read now_ through this at each call, so a test moves time just by changing now_.
    proxy_.sessions->set_clock([this] { return now_; });
    proxy_.segments->set_clock([this] { return now_; });
  }

  ProxySessions::Opened open(const std::string& stream, const std::string& token, std::int64_t start = 1700000000,
                             const std::string& duration = "600") {
    // The fourth argument is the form of the token for logs; a fixed mask lets a test prove that
    // log_id doesn't carry the real one.
    return open_proxy_session(proxy_, stream, token, token.empty() ? "" : "xx…", start, duration);
  }
  // Returns the number given to the mapping, or 0 when the session is gone. The source name keeps
  // its query, while lookups use the bare name.
  std::uint64_t map(const std::string& id, const std::string& name) {
    return proxy_.sessions->add_mapping(id, name + "?token=up", name + "?token=u…", name, now_);
  }
  // Looks up in two steps, as a segment request would: name and token to a session and number,
  // then that number to the upstream name. Either step may come up empty.
  std::optional<std::string> source_of(const std::string& stream, const std::string& name, const std::string& token) {
    auto ref = proxy_.sessions->find(stream, name, token);
    return ref ? proxy_.sessions->source_name(*ref) : std::nullopt;
  }

  // Declared before proxy_, so it outlives the stores whose clocks read it.
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1700000000));
  ProxyState proxy_;
};

TEST_F(ProxyStateTest, SessionKeysEndTimesAndRanges) {
  struct Case {
    std::string duration;
    std::int64_t end;
  };
  // The end is start plus duration: 1000 + 600 = 1600. Text with no number in it counts as 60 s,
  // giving 1060, while a negative number is taken as it is, giving 970.
  for (const Case& c : std::vector<Case>{{"600", 1600}, {"abc", 1060}, {"", 1060}, {"+", 1060}, {"-30", 970}}) {
    auto s = open("chan", "", 1000, c.duration);
    auto got = proxy_.sessions->session(s.session_id);
    ASSERT_TRUE(got) << c.duration;
    EXPECT_EQ(got->end_time, c.end) << c.duration;
  }
  auto s = open("chan", "", 1000, "600");
  // The id joins channel, token, start and duration, then the clock's seconds at opening. An empty
  // token leaves the two colons side by side.
  EXPECT_EQ(s.session_id, "chan::1000:600_1700000000");

  auto tok = open("chan", "secret-token", 1000, "600");
  EXPECT_EQ(tok.session_id, "chan:secret-token:1000:600_1700000000");
  EXPECT_EQ(tok.log_id.find("secret-token"), std::string::npos) << tok.log_id;

  // Times come out of order on purpose: the first access time must end at 0 although 10 arrived
  // before it.
  for (int sec : {10, 0, 20})
    proxy_.sessions->update_access(tok.session_id, Clock::time_point(std::chrono::seconds(1700000000 + sec)));
  auto got = proxy_.sessions->session(tok.session_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->segments_accessed, 3u);
  EXPECT_EQ(got->first_segment_time, Clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(got->last_segment_time, Clock::time_point(std::chrono::seconds(1700000020)));
  proxy_.sessions->update_access("no-such-session", now_);  // changes nothing
  EXPECT_EQ(proxy_.sessions->session(tok.session_id)->segments_accessed, 3u);
}

TEST_F(ProxyStateTest, NumbersBelongToTheirSessionAndNeverCrossViewersOrChannels) {
  auto a = open("news", "tokA");
  EXPECT_EQ(map(a.session_id, "s1.ts"), 1u);
  EXPECT_EQ(map(a.session_id, "s2.ts"), 2u);
  EXPECT_EQ(map(a.session_id, "s3.ts"), 3u);

  // Another viewer and another channel number from 1 as well, with other upstream names.
  auto b = open("news", "tokB");
  auto c = open("sport", "tokA");
  // All three sessions map the same viewer-side name to different upstream names, so a lookup that
  // crossed sessions would show in the name it returns.
  EXPECT_EQ(proxy_.sessions->add_mapping(b.session_id, "b1.ts", "b1.ts", "s1.ts", now_), 1u);
  EXPECT_EQ(proxy_.sessions->add_mapping(c.session_id, "c1.ts", "c1.ts", "s1.ts", now_), 1u);

  EXPECT_EQ(source_of("news", "s1.ts", "tokA"), "s1.ts?token=up");
  EXPECT_EQ(source_of("news", "s1.ts", "tokB"), "b1.ts");
  EXPECT_EQ(source_of("sport", "s1.ts", "tokA"), "c1.ts");
  EXPECT_EQ(source_of("news", "s1.ts", ""), std::nullopt);
  EXPECT_EQ(source_of("news", "s2.ts", "tokB"), std::nullopt);

  // The same viewer's next playlist replaces its session and every mapping of it;
  // the other viewer's stays.
  auto a2 = open("news", "tokA", 1700000100);
  EXPECT_FALSE(proxy_.sessions->session(a.session_id));
  EXPECT_EQ(source_of("news", "s2.ts", "tokA"), std::nullopt);
  EXPECT_EQ(source_of("news", "s1.ts", "tokB"), "b1.ts");
  EXPECT_EQ(map(a2.session_id, "s9.ts"), 1u);
  // The three are the replacement session, tokB's on news and tokA's on sport.
  EXPECT_EQ(proxy_.sessions->session_count(), 3u);

  // A mapping for a session that is gone records nothing.
  EXPECT_EQ(map(a.session_id, "late.ts"), 0u);
  EXPECT_EQ(source_of("news", "late.ts", "tokA"), std::nullopt);
}

TEST_F(ProxyStateTest, OldMappingsAndIdleSessionsGo) {
  auto s = open("news", "t");
  for (int i = 1; i <= 30; ++i) map(s.session_id, "s" + std::to_string(i) + ".ts");
  // Asks by number, without the name and token lookup, to show that the mapping itself is gone.
  auto at = [&](std::uint64_t n) { return proxy_.sessions->source_name(SegmentRef{s.session_id, n}); };

  // Clean-up drops numbers up to the current one minus 10: at 10 nothing goes, at 11 number 1
  // goes, at 25 everything up to 15 goes, leaving 16 to 30.
  proxy_.sessions->cleanup_old_mappings(SegmentRef{s.session_id, 10});
  EXPECT_TRUE(at(1));
  proxy_.sessions->cleanup_old_mappings(SegmentRef{s.session_id, 11});
  EXPECT_FALSE(at(1));
  EXPECT_TRUE(at(2));
  proxy_.sessions->cleanup_old_mappings(SegmentRef{s.session_id, 25});
  EXPECT_FALSE(at(15));
  EXPECT_TRUE(at(16));
  EXPECT_TRUE(at(30));
  EXPECT_EQ(source_of("news", "s15.ts", "t"), std::nullopt);
  EXPECT_EQ(proxy_.sessions->mapping_count(), 15u);

  now_ += 60s;  // exactly 60 s idle stays
  proxy_.sessions->cleanup_expired();
  EXPECT_TRUE(proxy_.sessions->session(s.session_id));
  // Half a second is enough, so idle time isn't cut to whole seconds before the comparison.
  now_ += 500ms;
  proxy_.sessions->cleanup_expired();
  EXPECT_FALSE(proxy_.sessions->session(s.session_id));
  EXPECT_EQ(proxy_.sessions->mapping_count(), 0u);
  EXPECT_EQ(source_of("news", "s20.ts", "t"), std::nullopt);
}

TEST_F(ProxyStateTest, OpeningASessionEnforcesCacheLimitsAndClearsOnlyItsChannelsMarks) {
  auto bytes = config::Bytes::copy_of(std::string_view("0123456789"));
  for (int i = 0; i < 19; ++i) proxy_.segments->add("news", "s" + std::to_string(i) + ".ts", bytes, now_);
  EXPECT_TRUE(proxy_.segments->mark_pending("news", "x.ts?token=a"));
  // Refused because the query is not part of the mark's key.
  EXPECT_FALSE(proxy_.segments->mark_pending("news", "x.ts"));
  // This channel's name begins with the other's, so clearing marks by a bare prefix would wrongly
  // take it too.
  EXPECT_TRUE(proxy_.segments->mark_pending("news2", "x.ts"));

  open("news", "t");
  EXPECT_EQ(proxy_.segments->size(), 19u);  // within the limits: nothing evicted
  EXPECT_TRUE(proxy_.segments->mark_pending("news", "x.ts"));    // the channel's mark went
  EXPECT_FALSE(proxy_.segments->mark_pending("news2", "x.ts"));  // another channel's stayed

  // Past 100 MiB the next session evicts at once: here the entries unread for 31 s.
  std::vector<std::uint8_t> big(6 << 20, 0x47);
  auto large = config::Bytes(std::move(big));
  const auto later = now_ + 1h;  // segment times the age clean-up keeps
  ProxyState big_proxy;
  big_proxy.segments->set_clock([this] { return now_; });
  for (int i = 0; i < 10; ++i) big_proxy.segments->add("news", "old" + std::to_string(i), large, later);
  // Splits the entries by age: ten of 6 MiB unread for 31 s and nine fresh ones, 114 MiB in all.
  // Dropping the ten leaves 54 MiB. The count of 19 matches the case above where nothing was
  // evicted, so size alone triggers this.
  now_ += 31s;
  for (int i = 0; i < 9; ++i) big_proxy.segments->add("news", "new" + std::to_string(i), large, later);
  ASSERT_GT(big_proxy.segments->total_bytes(), 104857600u);
  open_proxy_session(big_proxy, "news", "t", "t…", 1700000000, "60");
  EXPECT_EQ(big_proxy.segments->size(), 9u);
  EXPECT_FALSE(big_proxy.segments->contains("news", "old0"));
  EXPECT_TRUE(big_proxy.segments->contains("news", "new0"));
  EXPECT_EQ(big_proxy.segments->total_bytes(), 9u * (6u << 20));
}

}  // namespace
}  // namespace pelorin::archive::test
