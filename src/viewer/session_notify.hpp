#pragma once
// Where the session-start notification goes: the notification subsystem installs
// its implementation at start-up; until then nothing is sent.
#include <memory>

#include "http/client.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::viewer {

class SessionStartNotifier {
public:
    virtual ~SessionStartNotifier() = default;
    // Takes the session's notification in hand without waiting for its delivery.
    virtual void submit(ViewerSession session, http::Client client) = 0;
};

void set_session_start_notifier(std::shared_ptr<SessionStartNotifier> notifier);
std::shared_ptr<SessionStartNotifier> session_start_notifier();

// Hands a new session to the notifier; neither the caller nor the viewer waits for it.
void send_session_start_notification(ViewerSession session, http::Client client);

}  // namespace pelorin::viewer
