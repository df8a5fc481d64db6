#pragma once
// Where the session-start notification goes: the notification subsystem installs
// its implementation at start-up; until then nothing is sent.
#include <memory>

#include "http/client.hpp"
#include "runtime/task.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::viewer {

class SessionStartNotifier {
public:
    virtual ~SessionStartNotifier() = default;
    virtual runtime::Task<void> notify_session_start(ViewerSession session, http::Client client) = 0;
};

void set_session_start_notifier(std::shared_ptr<SessionStartNotifier> notifier);
std::shared_ptr<SessionStartNotifier> session_start_notifier();

// Starts the notification as a detached task; nobody waits for it.
void send_session_start_notification(runtime::Executor ex, ViewerSession session, http::Client client);

}  // namespace pelorin::viewer
