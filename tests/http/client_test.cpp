#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "http/client.hpp"

namespace zentu::http {
namespace {

using testing::TestServer;

struct Fetched {
  std::uint16_t status = 0;
  std::string body;
  std::string error;
  bool timeout = false;
};

Task<Fetched> fetch(Client client, ClientRequest req) {
  Fetched out;
  auto res = co_await client.send(std::move(req));
  if (!res) {
    out.error = res.error().to_string();
    out.timeout = res.error().is_timeout();
    co_return out;
  }
  out.status = res.value().status;
  auto body = co_await read_to_end(*res.value().body);
  out.body = body ? body.value() : "<error>";
  co_return out;
}

Router echo_router() {
  Router r;
  r.route("GET", "/port",
          [](Request req) -> Task<Response> { co_return Response::text(200, std::to_string(req.peer.port)); });
  r.route("POST", "/echo", [](Request req) -> Task<Response> {
    co_return Response::text(200, req.method + " " + req.target + " " +
                                      std::string(req.headers.get("x-a").value_or("-")) + " " + req.body);
  });
  r.route("GET", "/slow", [](Request) -> Task<Response> {
    co_await sleep_for(std::chrono::milliseconds(1500));
    co_return Response::text(200, "late");
  });
  r.route("GET", "/big", [](Request) -> Task<Response> { co_return Response::text(200, std::string(100000, 'b')); });
  return r;
}

// Requests are built by a plain function and kept in named variables: GCC 12
// mishandles braced temporaries passed straight to a coroutine.
ClientRequest get(std::string url, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
  ClientRequest r;
  r.url = std::move(url);
  r.header_timeout = timeout;
  return r;
}

Client make_client(TestServer& srv) { return Client::create(srv.loop().executor()).value(); }

TEST(HttpClient, SendsAndReadsAndReusesThePooledConnection) {
  TestServer srv(echo_router());
  auto client = make_client(srv);
  ClientRequest post = get(srv.url("/echo?x=1"));
  post.method = "POST";
  post.body = "payload";
  post.headers.add("X-A", "va");
  auto got = srv.loop().run(fetch(client, std::move(post)));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "POST /echo?x=1 va payload");

  auto port_req = get(srv.url("/port"));
  auto first = srv.loop().run(fetch(client, port_req));
  auto second = srv.loop().run(fetch(client, port_req));
  EXPECT_EQ(first.body, second.body);  // the same client port: one connection
  EXPECT_EQ(client.idle_connections("http://127.0.0.1:" + std::to_string(srv.port())), 1u);
}

TEST(HttpClient, BodyDroppedBeforeTheEndClosesTheConnection) {
  TestServer srv(echo_router());
  auto client = make_client(srv);
  auto origin = "http://127.0.0.1:" + std::to_string(srv.port());
  auto status = srv.loop().run([](Client c, std::string url) -> Task<int> {
    auto req = get(url);
    auto res = co_await c.send(req);
    if (!res) co_return -1;
    auto chunk = co_await res.value().body->next();  // part of 100000 bytes
    co_return chunk && chunk->has_value() && chunk->value().size() < 100000 ? res.value().status : -2;
  }(client, srv.url("/big")));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(client.idle_connections(origin), 0u);
}

// Everything an exchange waits on belongs to the event loop of the task
// that awaits it, not to the loop the client was made on. A loop torn down
// while a body is read (a runtime ending with tasks in flight) takes the
// connection with it, and no operation is left on the client's loop to
// complete into the loop that is gone.
TEST(HttpClient, ACallersLoopTornDownMidBodyClosesTheConnection) {
  auto probe = std::make_shared<testing::Probe>();
  Router r;
  r.route("GET", "/gated", [probe](Request) -> Task<Response> {
    co_return Response::streamed(200,
                                 std::make_unique<testing::GatedStream>(probe, std::vector<std::string>{"a", "b"}));
  });
  TestServer srv(std::move(r));
  testing::Loop client_loop;
  auto client = Client::create(client_loop.executor()).value();
  std::atomic<bool> first{false};
  {
    testing::Loop caller;
    spawn_detached(caller.executor(), [](Client c, std::string url, std::atomic<bool>* first) -> Task<void> {
      auto req = get(url, std::chrono::seconds(5));
      auto res = co_await c.send(req);
      if (!res) co_return;
      auto chunk = co_await res.value().body->next();
      first->store(chunk && chunk->has_value());
      (void)co_await res.value().body->next();  // held back for good
    }(client, srv.url("/gated"), &first));
    ASSERT_TRUE(testing::eventually([&] { return first.load(); }));
  }
  // The server sees its client leave and drops the held-back stream.
  EXPECT_TRUE(testing::eventually([&] { return probe->destroyed.load() == 1; }));
}

// Idle connections are pooled per event loop and go with their loop: a
// client that outlives a caller's loop keeps none of its sockets, and goes
// on serving other loops.
TEST(HttpClient, IdleConnectionsOfALoopGoWithIt) {
  TestServer srv(echo_router());
  testing::Loop client_loop;
  auto client = Client::create(client_loop.executor()).value();
  const std::string origin = "http://127.0.0.1:" + std::to_string(srv.port());
  auto req = get(srv.url("/port"));
  {
    testing::Loop caller;
    EXPECT_EQ(caller.run(fetch(client, req)).status, 200);
    EXPECT_EQ(client.idle_connections(origin), 1u);
  }
  EXPECT_EQ(client.idle_connections(origin), 0u);
  EXPECT_EQ(client_loop.run(fetch(client, req)).status, 200);
  EXPECT_EQ(client.idle_connections(origin), 1u);
}

TEST(HttpClient, KeepsAtMostEightIdleConnectionsPerHost) {
  TestServer srv(echo_router());
  auto client = make_client(srv);
  auto ok = srv.loop().run([](Client c, std::string url) -> Task<int> {
    // Ten responses open at once, then all read to the end.
    std::vector<ClientResponse> open;
    for (int i = 0; i < 10; ++i) {
      auto req = get(url);
      auto res = co_await c.send(req);
      if (!res) co_return -1;
      open.push_back(std::move(res).value());
    }
    int done = 0;
    for (auto& r : open)
      if (co_await read_to_end(*r.body)) ++done;
    co_return done;
  }(client, srv.url("/port")));
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(client.idle_connections("http://127.0.0.1:" + std::to_string(srv.port())), 8u);
}

TEST(HttpClient, HeaderTimeoutBoundsOnlyTheWaitForTheHead) {
  TestServer srv(echo_router());
  auto client = make_client(srv);
  auto impatient_req = get(srv.url("/slow"), std::chrono::milliseconds(200));
  auto slow = srv.loop().run(fetch(client, impatient_req));
  EXPECT_TRUE(slow.timeout);
  EXPECT_EQ(slow.error, "operation timed out");
  auto patient_req = get(srv.url("/slow"), std::chrono::seconds(5));
  auto patient = srv.loop().run(fetch(client, patient_req));
  EXPECT_EQ(patient.body, "late");
}

TEST(HttpClient, StreamedBodyArrivesChunkByChunk) {
  std::atomic<bool> release{false};
  Router r;
  struct Gate final : BodyStream {
    std::atomic<bool>* release;
    int step = 0;
    explicit Gate(std::atomic<bool>* r) : release(r) {}
    Task<std::optional<StreamChunk>> next() override {
      if (step == 0) {
        ++step;
        co_return StreamChunk(std::string("data: 1\n\n"));
      }
      if (step == 1) {
        while (!release->load()) co_await sleep_for(std::chrono::milliseconds(2));
        ++step;
        co_return StreamChunk(std::string("data: 2\n\n"));
      }
      co_return std::nullopt;
    }
  };
  r.route("GET", "/sse", [&release](Request) -> Task<Response> {
    co_return Response::streamed(200, std::make_unique<Gate>(&release));
  });
  TestServer srv(std::move(r));
  auto client = make_client(srv);
  auto chunks =
      srv.loop().run([](Client c, std::string url, std::atomic<bool>* release) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto req = get(url, std::chrono::seconds(5));
        auto res = co_await c.send(req);
        if (!res) co_return seen;
        // The first event arrives while the second is still held back.
        auto first = co_await res.value().body->next();
        if (first && first->has_value()) seen.push_back(first->value());
        release->store(true);
        while (auto item = co_await res.value().body->next()) {
          if (!item->has_value()) break;
          seen.push_back(item->value());
        }
        co_return seen;
      }(client, srv.url("/sse"), &release));
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
}

// A total limit bounds the body as well as the head: a body that stalls
// after its first chunk fails as a time-out instead of waiting for ever.
TEST(HttpClient, TotalTimeoutBoundsTheBodyToo) {
  std::atomic<bool> release{false};
  Router r;
  struct Stall final : BodyStream {
    std::atomic<bool>* release;
    bool sent = false;
    explicit Stall(std::atomic<bool>* r) : release(r) {}
    Task<std::optional<StreamChunk>> next() override {
      if (!sent) {
        sent = true;
        co_return StreamChunk(std::string("first"));
      }
      while (!release->load()) co_await sleep_for(std::chrono::milliseconds(2));
      co_return std::nullopt;
    }
  };
  r.route("GET", "/stall", [&release](Request) -> Task<Response> {
    co_return Response::streamed(200, std::make_unique<Stall>(&release));
  });
  r.route("GET", "/slow", [](Request) -> Task<Response> {
    co_await sleep_for(std::chrono::milliseconds(1500));
    co_return Response::text(200, "late");
  });
  TestServer srv(std::move(r));
  auto client = make_client(srv);
  auto stalled = get(srv.url("/stall"));
  stalled.total_timeout = std::chrono::milliseconds(300);
  auto got = srv.loop().run(fetch(client, stalled));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "<error>");
  release = true;
  // The head's wait is bounded by the same limit, whatever header_timeout says.
  auto slow = get(srv.url("/slow"), std::chrono::seconds(30));
  slow.total_timeout = std::chrono::milliseconds(200);
  auto late = srv.loop().run(fetch(client, slow));
  EXPECT_TRUE(late.timeout);
}

// An idle limit bounds each wait for more of the body, not the body as a
// whole: a body that keeps coming for longer than the limit is read to its
// end, one that stalls fails as a time-out.
TEST(HttpClient, IdleTimeoutBoundsEachWaitForTheBody) {
  std::atomic<bool> release{false};
  Router r;
  struct Trickle final : BodyStream {
    int left = 8;
    Task<std::optional<StreamChunk>> next() override {
      if (left == 0) co_return std::nullopt;
      if (left-- < 8) co_await sleep_for(std::chrono::milliseconds(250));
      co_return StreamChunk(std::string("x"));
    }
  };
  struct Stall final : BodyStream {
    std::atomic<bool>* release;
    bool sent = false;
    explicit Stall(std::atomic<bool>* r) : release(r) {}
    Task<std::optional<StreamChunk>> next() override {
      if (!sent) {
        sent = true;
        co_return StreamChunk(std::string("first"));
      }
      while (!release->load()) co_await sleep_for(std::chrono::milliseconds(2));
      co_return std::nullopt;
    }
  };
  r.route("GET", "/trickle",
          [](Request) -> Task<Response> { co_return Response::streamed(200, std::make_unique<Trickle>()); });
  r.route("GET", "/stall", [&release](Request) -> Task<Response> {
    co_return Response::streamed(200, std::make_unique<Stall>(&release));
  });
  TestServer srv(std::move(r));
  auto client = make_client(srv);
  auto trickle = get(srv.url("/trickle"));
  trickle.idle_timeout = std::chrono::seconds(1);
  auto whole = srv.loop().run(fetch(client, trickle));
  EXPECT_EQ(whole.body, "xxxxxxxx");
  auto stalled = get(srv.url("/stall"));
  stalled.idle_timeout = std::chrono::milliseconds(300);
  auto cut = srv.loop().run(fetch(client, stalled));
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "<error>");
  release = true;
}

// An upstream on a raw socket that counts what it receives and treats each
// connection's second request as its script says. Connections are served
// one after the other on one thread.
class ScriptedUpstream {
 public:
  enum class Second {
    Answer,             // answered like the first
    CloseAfterRequest,  // read whole, then the connection is closed unanswered
    CloseAfterHead,     // only its head is read before the close
    Reset,              // read whole, then the connection is reset
  };

  explicit ScriptedUpstream(Second second, bool close_after_first = false)
      : second_(second), close_after_first_(close_after_first) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }
  int closed() const { return closed_.load(); }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.fetch_add(1);
      serve_connection(fd);
      closed_.fetch_add(1);
    }
  }

  void serve_connection(int fd) {
    std::string buf;
    for (int n = 1;; ++n) {
      auto head_end = read_until(fd, buf, "\r\n\r\n");
      if (!head_end) break;
      const bool scripted = n == 2;
      if (scripted && second_ == Second::CloseAfterHead) {
        requests_.fetch_add(1);
        break;
      }
      std::size_t length = 0;
      if (auto p = buf.find("content-length: "); p != std::string::npos && p < *head_end)
        length = std::strtoul(buf.c_str() + p + 16, nullptr, 10);
      while (buf.size() < *head_end + 4 + length && fill(fd, buf)) {
      }
      buf.erase(0, *head_end + 4 + length);
      requests_.fetch_add(1);
      if (scripted && second_ == Second::CloseAfterRequest) break;
      if (scripted && second_ == Second::Reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (n == 1 && close_after_first_) break;
    }
    ::close(fd);
  }

  static bool fill(int fd, std::string& buf) {
    char tmp[4096];
    auto n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  static std::optional<std::size_t> read_until(int fd, std::string& buf, const char* marker) {
    for (;;) {
      if (auto p = buf.find(marker); p != std::string::npos) return p;
      if (!fill(fd, buf)) return std::nullopt;
    }
  }

  Second second_;
  bool close_after_first_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

TEST(HttpClient, ARequestWrittenToAPooledConnectionIsNeverSentAgain) {
  using Second = ScriptedUpstream::Second;
  struct Case {
    const char* name;
    Second second;
    bool close_after_first;
    bool second_ok;
    int connections;
  };
  const Case cases[] = {
      {"answered on the pooled connection", Second::Answer, false, true, 1},
      // Closed before the request: a new connection carries it, once.
      {"pooled connection closed while idle", Second::Answer, true, true, 2},
      // Closed after the request went out: the provider may have it.
      {"closed after reading the request", Second::CloseAfterRequest, false, false, 1},
      {"closed after reading the head", Second::CloseAfterHead, false, false, 1},
      {"reset after reading the request", Second::Reset, false, false, 1},
  };
  testing::Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream(c.second, c.close_after_first);
    auto client = Client::create(loop.executor()).value();
    ClientRequest post = get(upstream.url("/v1/chat/completions"), std::chrono::seconds(5));
    post.method = "POST";
    post.body = R"({"model":"m","messages":[]})";
    auto first = loop.run(fetch(client, post));
    ASSERT_EQ(first.body, "ok") << first.error;
    if (c.close_after_first) {
      ASSERT_TRUE(testing::eventually([&] { return upstream.closed() == 1; }));
    }
    auto second = loop.run(fetch(client, post));
    EXPECT_EQ(second.status == 200, c.second_ok) << second.error;
    if (!c.second_ok) {
      EXPECT_EQ(second.error.rfind("protocol error: ", 0), 0u) << second.error;
    }
    EXPECT_EQ(upstream.requests(), 2) << "one upstream request per request sent";
    EXPECT_EQ(upstream.connections(), c.connections);
  }
}

TEST(HttpClient, ErrorsAreValuesWithTheirKind) {
  testing::Loop loop;
  auto client = Client::create(loop.executor()).value();
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    auto s = Server::bind(loop.executor(), SocketAddress{"127.0.0.1", 0}, Router{});
    port = s.value()->local_address().port;
  }
  struct Case {
    std::string url;
    ClientError::Kind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/", ClientError::Kind::Connect},
      {"not a url", ClientError::Kind::InvalidUrl},
      {"ftp://127.0.0.1/", ClientError::Kind::InvalidUrl},
  };
  for (const auto& c : cases) {
    auto got = loop.run([](Client cl, std::string url) -> Task<std::optional<ClientError>> {
      auto req = get(url, std::chrono::seconds(5));
      auto res = co_await cl.send(req);
      if (res) co_return std::nullopt;
      co_return res.error();
    }(client, c.url));
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->kind, c.kind) << c.url << " " << got->to_string();
  }
}

// An address is connected to as it is; a name goes through the resolver.
// Both reach the server and keep to one pooled connection per origin.
TEST(HttpClient, ReachesAHostByAddressAndByName) {
  TestServer srv(echo_router());
  auto client = make_client(srv);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto req = get("http://" + host + ":" + std::to_string(srv.port()) + "/port", std::chrono::seconds(5));
    auto first = srv.loop().run(fetch(client, req));
    auto second = srv.loop().run(fetch(client, req));
    EXPECT_EQ(first.status, 200) << host << ": " << first.error;
    EXPECT_EQ(first.body, second.body) << host;
    EXPECT_EQ(client.idle_connections("http://" + host + ":" + std::to_string(srv.port())), 1u) << host;
  }
}

// TLS is set up on the first https exchange, not when the client is made;
// a certificate that cannot be read still fails at creation.
TEST(HttpClient, TlsSetUpFailsAtCreationOnlyWhenAskedFor) {
  testing::Loop loop;
  ClientOptions bad;
  bad.extra_ca_pem = "not a certificate";
  auto failed = Client::create(loop.executor(), bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("cannot load an extra CA certificate: ", 0), 0u) << failed.error();
  ClientOptions now;
  now.load_tls_now = true;
  EXPECT_TRUE(Client::create(loop.executor(), now));
}

TEST(HttpClient, HttpsToAPlainServerIsATlsError) {
  TestServer srv(echo_router());
  auto client = make_client(srv);
  auto req = get("https://127.0.0.1:" + std::to_string(srv.port()) + "/port", std::chrono::seconds(5));
  auto got = srv.loop().run(fetch(client, req));
  EXPECT_EQ(got.error.rfind("TLS error: ", 0), 0u) << got.error;
}

}  // namespace
}  // namespace zentu::http
