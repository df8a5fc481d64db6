// Cost of validating a viewer request with a cached token while 10,000 sessions exist.
#include <benchmark/benchmark.h>

#include <memory>

#include "channel/stream_handle.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_cache.hpp"

namespace {

using namespace pelorin;

// Times finding a viewer's session by token, once through the whole of validate_session on the
// runtime and once through the session store's find_active on the calling thread. The fixture
// fills the global session store and token cache with entries built from a number n, and both
// benchmarks rebuild the same strings from n to ask for them. They step through n in turn and wrap
// at the session count. Both stores are cleared before filling and again at the end, so runs of
// different sizes do not mix.
struct Fixture {
  runtime::Runtime rt{2};
  server::StatePtr state;
  std::unique_ptr<http::Client> client;

  explicit Fixture(int sessions) {
    rt.start();
    auto s = std::make_shared<config::Settings>();
    s->token_api_url = "http://127.0.0.1:1/unused";
    s->token_validation_time = 3600;
    channel::set_settings_source([s] { return config::SettingsPtr(s); });
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->system_token = std::make_shared<const std::string>("system");
    state = st;  // no database: the queueing calls are skipped
    client = std::make_unique<http::Client>(http::Client::create(rt.executor()).value());
    viewer::sessions().clear();
    viewer::token_cache().clear();
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < sessions; ++i) {
      viewer::ViewerSession v;
      v.session_id = "session-" + std::to_string(i);
      // Sessions spread over 50 channels: session 123 belongs to ch23 with token-123. With 100
      // sessions each channel has 2, with 10,000 it has 200.
      v.stream_name = "ch" + std::to_string(i % 50);
      v.token = "token-" + std::to_string(i);
      v.start_time = v.last_activity = now;
      v.user_agent = "Player/1.0";
      viewer::sessions().insert(v);
      // Cached under the same token and channel as the session, stamped with the current time, so
      // the request finds its token here.
      viewer::token_cache().put(v.token, v.stream_name, {4, true, now});
    }
  }
  ~Fixture() {
    viewer::sessions().clear();
    viewer::token_cache().clear();
    // The runtime is stopped and joined before the settings source is emptied, so the source stays
    // in place while the runtime is still up.
    rt.stop();
    rt.join();
    channel::set_settings_source({});
  }
};

void BM_ValidateCachedToken(benchmark::State& bs) {
  Fixture f(static_cast<int>(bs.range(0)));
  std::size_t i = 0;
  for (auto _ : bs) {
    const int n = static_cast<int>(i++ % bs.range(0));
    // Channel, token and user agent must agree with what the fixture stored for n. Building the
    // two strings is part of the measured time.
    auto r = f.rt.block_on(viewer::validate_session("ch" + std::to_string(n % 50), "token-" + std::to_string(n),
                                                    std::nullopt, "Player/1.0", f.state, *f.client,
                                                    viewer::RequestType::Live));
    if (!r) bs.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateCachedToken)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The validation step alone, without the hop onto the runtime.
void BM_FindActiveSession(benchmark::State& bs) {
  Fixture f(static_cast<int>(bs.range(0)));
  std::size_t i = 0;
  for (auto _ : bs) {
    const int n = static_cast<int>(i++ % bs.range(0));
    // The identity is made of the values stored for session n; a different channel or user agent
    // would describe another viewer.
    viewer::ViewerIdentity id{"ch" + std::to_string(n % 50), "Player/1.0", viewer::RequestType::Live};
    benchmark::DoNotOptimize(viewer::sessions().find_active(id, "token-" + std::to_string(n)));
  }
}
BENCHMARK(BM_FindActiveSession)->Arg(100)->Arg(10'000)->Unit(benchmark::kNanosecond);

}  // namespace
