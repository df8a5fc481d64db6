/*
 * Builds replies whose body is either a shared byte range or a stream fed through a bounded
 * channel. make_body_stream ties the two ends together: BodyWriter queues chunks and then an end
 * marker, and ChannelBodySource hands them to the connection. The marker tells a finished body
 * from one whose producer was dropped, and destroying the source closes the channel for the
 * writer.
 */
#include "http/response.hpp"

#include <atomic>
#include <stdexcept>

#include "runtime/channel.hpp"

namespace pelorin::http {

SharedBody SharedBody::slice(std::size_t offset, std::size_t length) const {
  // Compared by subtraction so that offset + length cannot wrap: with size 10 and offset 4, a
  // length up to 6 passes.
  if (offset > size_ || length > size_ - offset) throw std::out_of_range("SharedBody::slice");
  return SharedBody(owner_, data_ + offset, length);
}

// A chunk, or nullopt as the regular end marker. A channel that closes without that
// marker means the producer broke off.
using BodyMessage = std::optional<SharedBody>;

struct BodyWriter::State {
  explicit State(runtime::Sender<BodyMessage> s) : sender(std::move(s)) {}
  runtime::Sender<BodyMessage> sender;
  bool finished = false;
};

namespace {

class ChannelBodySource final : public BodySource {
 public:
  explicit ChannelBodySource(runtime::Receiver<BodyMessage> rx) : rx_(std::move(rx)) {}
  // The reader is gone: later sends fail at once.
  ~ChannelBodySource() override { rx_.close(); }

  Task<std::optional<SharedBody>> next() override {
    // Once the marker was read, further calls repeat nullopt and leave the channel alone.
    if (done_) co_return std::nullopt;
    // Two optionals are nested: an empty outer one means the channel closed, an empty inner one is
    // the end marker.
    std::optional<BodyMessage> msg = co_await rx_.recv();
    if (!msg) throw std::runtime_error("streamed body ended before its end");
    if (!*msg) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return std::move(*msg);
  }

 private:
  runtime::Receiver<BodyMessage> rx_;
  bool done_ = false;
};

}  // namespace

BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept = default;
BodyWriter::~BodyWriter() = default;

Task<bool> BodyWriter::send(SharedBody chunk) {
  if (!state_ || state_->finished) co_return false;
  // An empty chunk is not queued; the answer just tells whether the reader is still there.
  if (chunk.empty()) co_return !state_->sender.is_closed();
  co_return co_await state_->sender.send(BodyMessage(std::move(chunk)));
}

Task<bool> BodyWriter::finish() {
  if (!state_ || state_->finished) co_return false;
  bool ok = co_await state_->sender.send(BodyMessage(std::nullopt));
  // Set even when the send failed, so a second finish() or a late send() returns false.
  state_->finished = true;
  co_return ok;
}

bool BodyWriter::reader_gone() const noexcept { return !state_ || state_->sender.is_closed(); }

std::size_t BodyWriter::queued() const noexcept { return state_ ? state_->sender.size() : 0; }

BodyStream make_body_stream(std::size_t capacity) {
  // A capacity of 0 is raised to 1, which leaves room for one waiting chunk.
  auto [tx, rx] = runtime::make_channel<BodyMessage>(capacity == 0 ? 1 : capacity);
  BodyStream s;
  s.source = std::make_unique<ChannelBodySource>(std::move(rx));
  s.writer = BodyWriter(std::make_shared<BodyWriter::State>(std::move(tx)));
  return s;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  return shared(status, SharedBody::from_string(std::move(body)), content_type);
}

Response Response::json(unsigned status, std::string body) {
  return shared(status, SharedBody::from_string(std::move(body)), "application/json");
}

Response Response::shared(unsigned status, SharedBody body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::stream(unsigned status, std::unique_ptr<BodySource> source, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(content_type));
  r.body = std::move(source);
  return r;
}

}  // namespace pelorin::http
