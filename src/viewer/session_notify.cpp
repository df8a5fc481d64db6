/*
 * Holds the one process-wide notifier and passes new sessions to it. Setting and reading it are
 * atomic, so it can be replaced while sessions are starting.
 */
#include "viewer/session_notify.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

namespace pelorin::viewer {

namespace {
std::atomic<std::shared_ptr<SessionStartNotifier>>& slot() {
    static std::atomic<std::shared_ptr<SessionStartNotifier>> s;
    return s;
}
}  // namespace

void set_session_start_notifier(std::shared_ptr<SessionStartNotifier> notifier) { slot().store(std::move(notifier)); }
std::shared_ptr<SessionStartNotifier> session_start_notifier() { return slot().load(); }

void send_session_start_notification(ViewerSession session, http::Client client) {
    spdlog::debug("Sending session_start notification asynchronously for session {}", session.session_id);
    // The local shared pointer keeps this notifier alive through submit even if another thread
    // replaces it meanwhile.
    auto notifier = session_start_notifier();
    if (!notifier) return;
    notifier->submit(std::move(session), std::move(client));
}

}  // namespace pelorin::viewer
