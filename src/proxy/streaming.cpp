/*
 * Builds streamed responses and the header values that go with them. The two stream classes sit
 * behind factory functions: one hands out a fixed chunk, the other wraps a body and reports its
 * request to the metrics through a one-time flag. Header setters funnel through one function that
 * checks name and value first, so text taken from outside cannot break the response head.
 */
#include "proxy/streaming.hpp"

#include <charconv>

namespace zentu::proxy::streaming {

namespace {

std::string decimal(std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold any count and the conversion cannot
  // fail.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return std::string(buf, end);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Neighbours stay
  // out: '@' becomes '`', just below 'a', and '[' becomes '{', just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

class SingleChunk final : public http::BodyStream {
 public:
  explicit SingleChunk(std::string bytes) : bytes_(std::move(bytes)) {}
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (sent_) co_return std::nullopt;
    // The flag is set before the bytes are moved out, so a second pull ends the stream rather than
    // sending an empty chunk.
    sent_ = true;
    co_return http::StreamChunk(std::move(bytes_));
  }

 private:
  std::string bytes_;
  bool sent_ = false;
};

class MeteredStream final : public http::BodyStream {
 public:
  MeteredStream(std::unique_ptr<http::BodyStream> inner, metrics::MetricsRegistry metrics, std::string provider,
                std::string model, std::string route, bool stream, std::string cache_status, Instant start)
      : inner_(std::move(inner)),
        metrics_(std::move(metrics)),
        provider_(std::move(provider)),
        model_(std::move(model)),
        route_(std::move(route)),
        cache_status_(std::move(cache_status)),
        start_(start),
        stream_(stream) {}

  ~MeteredStream() override {
    // The client went away before the end: the server drops the body.
    inner_.reset();
    // Does nothing if the stream already ended normally. It also covers a pull that threw, since
    // record() was not reached then.
    record();
  }

  http::Task<std::optional<http::StreamChunk>> next() override {
    // After the end has been recorded the inner stream is not pulled again.
    if (recorded_) co_return std::nullopt;
    auto item = co_await inner_->next();
    if (!item) record();
    co_return item;
  }

 private:
  void record() {
    if (recorded_) return;
    // The flag goes up first, so the normal end and the destructor cannot both count the request.
    recorded_ = true;
    metrics_.record_request(provider_, model_, route_, stream_, cache_status_, elapsed_since(start_));
  }

  std::unique_ptr<http::BodyStream> inner_;
  metrics::MetricsRegistry metrics_;
  std::string provider_;
  std::string model_;
  std::string route_;
  std::string cache_status_;
  Instant start_;
  bool stream_;
  bool recorded_ = false;
};

}  // namespace

util::Duration elapsed_since(Instant start) {
  return util::Duration::from_chrono(std::chrono::steady_clock::now() - start);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Tab (0x09) passes, and so do bytes from 0x80 up. Carriage return and line feed fall in the
    // refused range, so a value cannot start a header line of its own. An empty value is valid.
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  }
  return true;
}

http::Response sse_response(std::unique_ptr<http::BodyStream> stream, std::optional<std::string_view> cache) {
  http::Response res = http::Response::streamed(200, std::move(stream));
  res.headers.reserve(5);
  res.headers.add("content-type", "text/event-stream");
  res.headers.add("cache-control", "no-cache");
  res.headers.add("connection", "keep-alive");
  // Asks an nginx in front not to buffer the body, which would hold events back from the client.
  res.headers.add("x-accel-buffering", "no");
  if (cache && is_valid_header_value(*cache)) res.headers.add("x-zentu-cache", std::string(*cache));
  return res;
}

std::unique_ptr<http::BodyStream> single_chunk_stream(std::string bytes) {
  return std::make_unique<SingleChunk>(std::move(bytes));
}

std::unique_ptr<http::BodyStream> metered_stream(std::unique_ptr<http::BodyStream> inner,
                                                 metrics::MetricsRegistry metrics, std::string provider,
                                                 std::string model, std::string route, bool stream,
                                                 std::string cache_status, Instant start) {
  return std::make_unique<MeteredStream>(std::move(inner), std::move(metrics), std::move(provider), std::move(model),
                                         std::move(route), stream, std::move(cache_status), start);
}

void try_set_header(http::Headers& headers, std::string_view name, std::string_view value) {
  // An invalid name or value is dropped silently; callers get no sign that the header is missing.
  if (!is_valid_header_name(name) || !is_valid_header_value(value)) return;
  headers.set(name, std::string(value));
}

void attach_redaction_count(http::Headers& headers, std::uint64_t redacted) {
  if (redacted == 0) return;
  try_set_header(headers, "x-zentu-redacted", decimal(redacted));
}

void attach_guardrail_headers(http::Headers& headers,
                              const std::optional<guardrail::injection::InjectionHit>& injection,
                              std::uint64_t tokens_used, budget::BudgetTracker& budget, std::string_view scope_key,
                              zentu_types::mode::EnforcementMode mode) {
  try_set_header(headers, "x-zentu-mode", mode.name());
  try_set_header(headers, "x-zentu-tokens-used", decimal(tokens_used));
  // A limit of 0 means no session budget, and the header is then left out.
  if (budget.limit > 0) {
    std::uint64_t used = budget.current(scope_key);
    // The comparison keeps the unsigned subtraction from wrapping: with a limit of 1000, 300 used
    // gives 700, and 1200 used gives 0.
    try_set_header(headers, "x-zentu-budget-remaining", decimal(used > budget.limit ? 0 : budget.limit - used));
  }
  if (injection) try_set_header(headers, "x-zentu-injection-warning", injection->pattern);
}

}  // namespace zentu::proxy::streaming
