/*
 * Sends a session-start notification for each submitted viewer session without making the
 * submitter wait. A submitted job enters a bounded channel, a single detached dispatcher takes
 * jobs out in order, and each one is sent by its own detached task while it holds a semaphore
 * permit. The settings are fetched when a job is dispatched, so a change made while it waited in
 * the queue still counts. Dropping the queue object closes the channel, and the dispatcher drains
 * what is left before it ends.
 */
#include "notify/session_start.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "runtime/sync.hpp"

namespace pelorin::notify {

namespace {

struct Dispatch {
  runtime::Receiver<SessionStartQueue::Job> rx;
  SettingsSource settings;
  ServerAddress* address = nullptr;
  SessionStartLimits limits;
  std::shared_ptr<runtime::AsyncSemaphore> in_flight;
};

// Holds its permit until the notification is done.
runtime::Task<void> send_one(SessionStartQueue::Job job, config::SettingsPtr settings, ServerAddress* address,
                             SendLimits limits, [[maybe_unused]] std::shared_ptr<runtime::Permit> permit) {
  co_await notify_session_start(std::move(job.session), std::move(job.client), std::move(settings), *address, limits);
}

// Built outside the dispatcher's frame: a coroutine must not hand its own
// parameters straight to a coroutine it spawns (g++ 12).
void spawn_send(runtime::Executor ex, SessionStartQueue::Job job, const Dispatch& d, runtime::Permit permit) {
  auto held = std::make_shared<runtime::Permit>(std::move(permit));
  // The local copy of the permit handle goes at return, so the slot is freed when the sending task
  // lets go of its own.
  runtime::spawn_detached(std::move(ex), send_one(std::move(job), d.settings(), d.address, d.limits.send, held),
                          "session_start notification");
}

runtime::Task<void> dispatch(std::shared_ptr<Dispatch> d) {
  const std::shared_ptr<Dispatch> self = d;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Yields nothing only once the sender is gone and the queue is empty, so jobs accepted before
    // shutdown are still dispatched.
    auto job = co_await self->rx.recv();
    if (!job) break;
    // The job has already left the queue here. With the default limits, 16 can be sending, one
    // held at this line and 1024 waiting, so 1041 are accepted before a submit finds the queue
    // full.
    auto permit = co_await self->in_flight->acquire();
    spawn_send(ex, std::move(*job), *self, std::move(permit));
  }
}

}  // namespace

ApiNotification session_start_notification(const viewer::ViewerSession& s, const NotificationContext& ctx) {
  std::optional<std::string> end_time;
  if (s.end_time) end_time = notification_time(*s.end_time);
  return make_notification(kSessionStart,
                           NotificationSessionData{
                               .session_id = s.session_id,
                               .stream_name = s.stream_name,
                               .token = s.token,
                               .start_time = notification_time(s.start_time),
                               .end_time = std::move(end_time),
                               .active = s.active,
                               .bytes_downloaded = s.bytes_downloaded,
                               .last_activity = notification_time(s.last_activity),
                               .ip = s.ip,
                               .user_agent = s.user_agent,
                               .duration = s.duration,
                               .playlists_downloaded = s.playlists_downloaded,
                               .segments_downloaded = s.segments_downloaded,
                               .blocked = s.blocked,
                               .request_type = std::string(viewer::request_type_text(s.request_type)),
                               .api_notified = s.api_notified,
                           },
                           ctx);
}

runtime::Task<void> notify_session_start(viewer::ViewerSession session, http::Client client,
                                         config::SettingsPtr settings, ServerAddress& address, SendLimits limits) {
  const viewer::ViewerSession s = std::move(session);
  const SendLimits l = limits;
  // Has to come before the decision, since both switches below are read from this context.
  const NotificationContext ctx = co_await build_notification_context(client, settings, address);
  const bool enabled = ctx.enabled();
  const bool should_notify = enabled && ctx.type_enabled(kSessionStart);
  spdlog::debug("notify_session_start: enabled={}, should_notify={}, server={}", enabled, should_notify,
                ctx.server_address);
  if (!should_notify) {
    spdlog::debug("Session start notifications disabled, skipping for session {}", s.session_id);
    co_return;
  }
  spdlog::info("Sending session_start notification for session {} (stream={}) from server {}", s.session_id,
               s.stream_name, ctx.server_address);
  auto notification = session_start_notification(s, ctx);
  // A false result is only logged; the job is not queued again.
  const bool sent = co_await send_api_notification(std::move(notification), ctx, l);
  if (sent) {
    spdlog::info("Session start notification sent successfully for session {}", s.session_id);
  } else {
    spdlog::warn("Failed to send session start notification for session {}", s.session_id);
  }
}

std::shared_ptr<SessionStartQueue> SessionStartQueue::start(runtime::Executor ex, SettingsSource settings,
                                                            ServerAddress& address, SessionStartLimits limits) {
  // make_channel throws on a capacity of 0, so 0 is raised to 1.
  auto [tx, rx] = runtime::make_channel<Job>(std::max<std::size_t>(limits.queue_capacity, 1));
  auto d = std::make_shared<Dispatch>();
  d->rx = std::move(rx);
  d->settings = std::move(settings);
  // Kept as a bare pointer, so the address object must outlive the dispatcher and the detached
  // sends, which can outlast the queue.
  d->address = &address;
  d->limits = limits;
  // With no permits at all the dispatcher would wait forever on its first job, hence at least 1.
  d->in_flight = std::make_shared<runtime::AsyncSemaphore>(std::max<std::size_t>(limits.in_flight, 1));
  // The dispatcher gets the receiver but no reference to the queue object; otherwise the sender
  // would never go away and the loop would never end.
  runtime::spawn_detached(ex, dispatch(std::move(d)), "session_start notifications");
  return std::shared_ptr<SessionStartQueue>(new SessionStartQueue(std::move(tx)));
}

SessionStartQueue::~SessionStartQueue() = default;

void SessionStartQueue::submit(viewer::ViewerSession session, http::Client client) {
  // Copied first because the session is moved into the job, which is lost if the channel refuses
  // it, and the warnings still need the id.
  const std::string id = session.session_id;
  auto sent = tx_.try_send(Job{std::move(session), std::move(client)});
  if (!sent && sent.error() == runtime::SendError::full) {
    spdlog::warn("Session start notification queue is full; dropping the notification of session {}", id);
  } else if (!sent) {
    spdlog::warn("Session start notifications have stopped; dropping the notification of session {}", id);
  }
}

}  // namespace pelorin::notify
