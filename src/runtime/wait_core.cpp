#include "runtime/detail/wait_core.hpp"

#include "runtime/detail/context_gate.hpp"

#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelorin::runtime::detail {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

namespace {
struct Waiter {
  std::uint64_t id;
  std::size_t weight;
  Handler handler;
  Executor work;  // keeps the context running while we wait
  std::shared_ptr<ContextGate> gate;
};

// Never runs the handler inline, so it is safe to call with the core's mutex held.
// Wakers may be threads outside the context (the gate orders them with its end).
void complete(Waiter&& w, boost::system::error_code ec) {
  // Posted through the waiting coroutine's context; it then runs on the
  // handler's own executor (its strand).
  post_completion(w.gate, w.work, std::move(w.handler), ec);
}
}  // namespace

struct WaitCore::Lists {
  std::list<Waiter> l[kLists];
  std::uint64_t next_id = 1;
};

struct WaitCoreAccess {
  static void cancel(WaitCore& core, int list, std::uint64_t id) {
    std::lock_guard lock(core.mu);
    auto& l = core.lists_->l[list];
    for (auto it = l.begin(); it != l.end(); ++it) {
      if (it->id != id) continue;
      Waiter w = std::move(*it);
      l.erase(it);
      core.on_waiter_cancelled(list);
      complete(std::move(w), asio::error::operation_aborted);
      return;
    }
  }

  static void start(const std::shared_ptr<WaitCore>& core, int list, std::size_t weight,
                    const std::function<bool()>& ready, const Executor& ex, Handler handler) {
    std::uint64_t id;
    {
      std::lock_guard lock(core->mu);
      id = core->lists_->next_id++;
    }
    // Connected before the waiter becomes visible to wakers on other threads.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitCore>(core), list, id](asio::cancellation_type_t t) {
        if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                  asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        if (auto c = weak.lock()) cancel(*c, list, id);
      });
    }
    Waiter w{id, weight, std::move(handler),
             asio::prefer(ex, asio::execution::outstanding_work.tracked), gate_of(ex)};
    std::lock_guard lock(core->mu);
    if (ready && ready()) {
      complete(std::move(w), {});
      return;
    }
    core->lists_->l[list].push_back(std::move(w));
  }
};

WaitCore::WaitCore() : lists_(std::make_unique<Lists>()) {}

WaitCore::~WaitCore() = default;

Task<void> WaitCore::wait(int list, std::function<bool()> ready, std::size_t weight) {
  // Lambdas below see only locals: g++ 12 binds a coroutine parameter named in
  // a lambda to the caller's object, not to the frame's copy.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const int l = list;
  const std::size_t w = weight;
  auto fn = std::move(ready);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) { WaitCoreAccess::start(self, l, w, fn, ex, Handler(std::move(handler))); },
      asio::use_awaitable);
}

bool WaitCore::wake_one(int list) {
  auto& l = lists_->l[list];
  if (l.empty()) return false;
  Waiter w = std::move(l.front());
  l.pop_front();
  complete(std::move(w), {});
  return true;
}

void WaitCore::wake_all(int list) {
  auto& l = lists_->l[list];
  while (!l.empty()) {
    Waiter w = std::move(l.front());
    l.pop_front();
    complete(std::move(w), {});
  }
}

bool WaitCore::has_waiters(int list) const { return !lists_->l[list].empty(); }

std::size_t WaitCore::front_weight(int list) const {
  auto& l = lists_->l[list];
  return l.empty() ? 0 : l.front().weight;
}

}  // namespace pelorin::runtime::detail
