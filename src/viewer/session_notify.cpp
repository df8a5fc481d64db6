#include "viewer/session_notify.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

namespace pelorin::viewer {

namespace {
std::atomic<std::shared_ptr<SessionStartNotifier>>& slot() {
    static std::atomic<std::shared_ptr<SessionStartNotifier>> s;
    return s;
}
// Holds the notifier for as long as its call runs.
runtime::Task<void> notify_with(std::shared_ptr<SessionStartNotifier> notifier, ViewerSession session,
                                http::Client client) {
    co_await notifier->notify_session_start(std::move(session), std::move(client));
}
}  // namespace

void set_session_start_notifier(std::shared_ptr<SessionStartNotifier> notifier) { slot().store(std::move(notifier)); }
std::shared_ptr<SessionStartNotifier> session_start_notifier() { return slot().load(); }

void send_session_start_notification(runtime::Executor ex, ViewerSession session, http::Client client) {
    spdlog::debug("Sending session_start notification asynchronously for session {}", session.session_id);
    auto notifier = session_start_notifier();
    if (!notifier) return;
    runtime::spawn_detached(std::move(ex), notify_with(std::move(notifier), std::move(session), std::move(client)),
                            "session_start notification");
}

}  // namespace pelorin::viewer
