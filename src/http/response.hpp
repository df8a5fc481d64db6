#pragma once
// Protocol-neutral reply: status, headers and a body that is either held by shared
// reference (never copied per request) or streamed from a bounded queue.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/request.hpp"

namespace pelorin::http {

// A read-only byte range kept alive by a shared owner; copying it copies only the reference.
class SharedBody {
 public:
  SharedBody() = default;
  explicit SharedBody(std::shared_ptr<const std::string> s)
      : data_(s ? s->data() : nullptr), size_(s ? s->size() : 0), owner_(std::move(s)) {}
  explicit SharedBody(std::shared_ptr<const std::vector<std::uint8_t>> v)
      : data_(v ? reinterpret_cast<const char*>(v->data()) : nullptr), size_(v ? v->size() : 0), owner_(std::move(v)) {}
  SharedBody(std::shared_ptr<const void> owner, const void* data, std::size_t size)
      : data_(static_cast<const char*>(data)), size_(size), owner_(std::move(owner)) {}

  // Takes ownership of a freshly built body (generated text, JSON).
  static SharedBody from_string(std::string s) { return SharedBody(std::make_shared<const std::string>(std::move(s))); }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  SharedBody slice(std::size_t offset, std::size_t length) const;
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

// A body delivered piece by piece. next() returns nullopt at the regular end and throws when
// the producer went away without finishing (the reply is then cut off, not completed).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<std::optional<SharedBody>> next() = 0;
};

// Producer side of a streamed body. send() waits while the queue is full, which is the
// back-pressure a slow reader exerts; it returns false once the reply's reader is gone.
class BodyWriter {
 public:
  struct State;
  BodyWriter() = default;
  explicit BodyWriter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  BodyWriter(BodyWriter&&) noexcept = default;
  BodyWriter& operator=(BodyWriter&&) noexcept;
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;
  // Dropping a writer that did not finish() cuts the reply off.
  ~BodyWriter();

  Task<bool> send(SharedBody chunk);
  // Marks the regular end of the body.
  Task<bool> finish();
  bool reader_gone() const noexcept;
  // Chunks sent but not yet taken by the connection.
  std::size_t queued() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

struct BodyStream {
  BodyWriter writer;
  std::unique_ptr<BodySource> source;
};
// `capacity` chunks may wait between producer and connection.
BodyStream make_body_stream(std::size_t capacity);

struct Response {
  unsigned status = 200;
  HeaderMap headers;
  std::variant<SharedBody, std::unique_ptr<BodySource>> body;

  bool is_streamed() const noexcept { return body.index() == 1; }

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  static Response json(unsigned status, std::string body);
  static Response shared(unsigned status, SharedBody body, std::string_view content_type);
  static Response stream(unsigned status, std::unique_ptr<BodySource> source, std::string_view content_type);
};

}  // namespace pelorin::http
