/*
 * Drives the HTTP server over real loopback sockets and checks the bytes, timing and connection
 * counts that result. A test builds a router, moves it into a server running on its own threads,
 * and talks to it with raw clients; small helpers cut the raw answer into status line, header and
 * body. Streamed answers share a probe with the test thread, which opens the gate for later chunks
 * and sees the stream destroyed. Reading to the end returns when the server closes the connection
 * or the receive time-out passes, so a test needs a request, a refusal, a deadline or a stop that
 * brings the close about.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "http/runtime.hpp"

namespace zentu::http {
namespace {

using testing::eventually;
using testing::GatedStream;
using testing::Probe;
using testing::RawClient;
using testing::TestServer;

// The handler keeps its own copy of the text and reads it inside the coroutine, so one handler can
// answer repeatedly but must outlive any answer still being produced.
Handler text_handler(std::string body) {
  return [body](Request) -> Task<Response> { co_return Response::text(200, body); };
}

// "GET /x HTTP/1.1" with Connection: close, and what came back.
std::string roundtrip(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& extra = "", const std::string& body = "") {
  RawClient c(port);
  // `extra` goes in verbatim, so it has to consist of whole header lines, each ending in CRLF.
  // Content-Length is added only for a non-empty body.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return c.read_all();
}

// Without a CRLF the search gives npos and the whole input comes back, so an empty answer yields
// an empty status line.
std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
// Returns the bytes after the first blank line as they came, chunk framing included. An answer
// whose head never ended looks the same as one with an empty body.
std::string body_of(const std::string& raw) {
  auto p = raw.find("\r\n\r\n");
  return p == std::string::npos ? "" : raw.substr(p + 4);
}
std::string header_of(const std::string& raw, const std::string& name) {
  auto head = raw.substr(0, raw.find("\r\n\r\n"));
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  auto l = lower(head);
  auto p = l.find("\r\n" + lower(name) + ": ");
  if (p == std::string::npos) return "<none>";
  // Skips CRLF, the name, the colon and the space: 5 + 4 = 9 characters for "allow".
  p += name.size() + 4;
  // The last header has no CRLF after it, since `head` stops before the blank line. The search
  // then gives npos, and substr cuts the oversized count down to the end of `head`.
  return head.substr(p, head.find("\r\n", p) - p);
}

// The table fixes how routes and the fallback divide the work: a known path with a missing method
// gives 405 and an Allow list even when a fallback exists, and the fallback takes unknown paths
// only. "/a/" counts as a different path from "/a", and a GET route also serves HEAD and lists it.
TEST(HttpServer, RoutesFallbackMethodsAndHead) {
  struct Case {
    bool with_fallback;
    std::string method, target, status, body, allow;
  };
  const Case cases[] = {
      {true, "GET", "/a", "HTTP/1.1 200 OK", "get-a", "<none>"},
      {true, "POST", "/a", "HTTP/1.1 200 OK", "post-a", "<none>"},
      {true, "DELETE", "/a", "HTTP/1.1 405 Method Not Allowed", "", "GET, HEAD, POST"},
      {true, "GET", "/b", "HTTP/1.1 405 Method Not Allowed", "", "POST"},
      {true, "HEAD", "/a", "HTTP/1.1 200 OK", "", "<none>"},
      {true, "PUT", "/other", "HTTP/1.1 200 OK", "fallback PUT /other?q=1", "<none>"},
      {true, "GET", "/a/", "HTTP/1.1 200 OK", "fallback GET /a/", "<none>"},
      {false, "GET", "/other", "HTTP/1.1 404 Not Found", "", "<none>"},
      {false, "GET", "/b", "HTTP/1.1 405 Method Not Allowed", "", "POST"},
  };
  for (bool with_fallback : {true, false}) {
    Router r;
    r.route("GET", "/a", text_handler("get-a"));
    r.route("POST", "/a", text_handler("post-a"));
    r.route("POST", "/b", text_handler("post-b"));
    if (with_fallback)
      r.fallback([](Request req) -> Task<Response> {
        co_return Response::text(200, "fallback " + req.method + " " + req.target);
      });
    TestServer srv(std::move(r));
    for (const auto& c : cases) {
      if (c.with_fallback != with_fallback) continue;
      // Only the fallback's PUT carries a query, which shows that the handler sees the target with
      // the query still attached.
      std::string target = c.target == "/other" && with_fallback && c.method == "PUT" ? "/other?q=1" : c.target;
      auto raw = roundtrip(srv.port(), c.method, target);
      SCOPED_TRACE(c.method + " " + target);
      EXPECT_EQ(status_line(raw), c.status);
      EXPECT_EQ(body_of(raw), c.body);
      EXPECT_EQ(header_of(raw, "allow"), c.allow);
    }
  }
}

TEST(HttpServer, HeadKeepsTheGetLengthWithoutBody) {
  Router r;
  r.route("GET", "/a", text_handler("twelve bytes"));
  TestServer srv(std::move(r));
  auto raw = roundtrip(srv.port(), "HEAD", "/a");
  // "twelve bytes" is 12 characters long, so HEAD has to announce the length GET would send
  // although no body follows.
  EXPECT_EQ(header_of(raw, "content-length"), "12");
  EXPECT_EQ(body_of(raw), "");
}

TEST(HttpServer, BodyLimitAtTheBoundary) {
  Router r;
  auto size_handler = [](Request req) -> Task<Response> {
    // Reports the size the handler received, followed by the error text if there was one, so the
    // answer shows whether an oversized body was passed on or dropped.
    co_return Response::text(200, std::to_string(req.body.size()) + (req.body_error ? " " + *req.body_error : ""));
  };
  r.route("POST", "/in", size_handler);
  r.route("POST", "/own", size_handler, BodyLimit{10, false});
  TestServer srv(std::move(r));

  // The limit is inclusive: 2097152 bytes are accepted and 2097153 are refused.
  auto at_limit = roundtrip(srv.port(), "POST", "/in", "", std::string(kDefaultBodyLimit, 'x'));
  EXPECT_EQ(status_line(at_limit), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(at_limit), "2097152");

  auto over = roundtrip(srv.port(), "POST", "/in", "", std::string(kDefaultBodyLimit + 1, 'x'));
  EXPECT_EQ(status_line(over), "HTTP/1.1 413 Payload Too Large");

  // Chunked: the length is only known while reading.
  RawClient c(srv.port());
  c.send("POST /in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, 'y');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // Each chunk is 1048576 bytes. Two of them land exactly on the default limit, and only the
  // third, at 3145728 bytes in all, goes over it.
  for (int i = 0; i < 3; ++i) c.send(size_line + chunk + "\r\n");
  c.send("0\r\n\r\n");
  // The request did not ask for the connection to be closed, so read_all relies on the server
  // closing it after the refusal.
  EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 413 Payload Too Large");

  // A route that handles its own limit runs with the reason.
  auto own = roundtrip(srv.port(), "POST", "/own", "", std::string(11, 'z'));
  EXPECT_EQ(status_line(own), "HTTP/1.1 200 OK");
  // The 11 bytes exceed this route's limit of 10, and the handler sees an empty body, not the
  // first 10 bytes.
  EXPECT_EQ(body_of(own), "0 length limit exceeded");
}

TEST(HttpServer, ExpectContinueGetsTheBody) {
  Router r;
  r.route("POST", "/in", [](Request req) -> Task<Response> { co_return Response::text(200, req.body); });
  TestServer srv(std::move(r));
  RawClient c(srv.port());
  c.send("POST /in HTTP/1.1\r\nHost: t\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body must not go out until the interim answer has arrived; its blank line is what
  // read_until stops at.
  EXPECT_NE(c.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.send("hello");
  // The client keeps what it has read, so `rest` holds the interim answer as well as the final
  // one. The echoed "hello" marks the end of the latter.
  auto rest = c.read_until("hello");
  EXPECT_NE(rest.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(HttpServer, PeerAddressAndRequestParts) {
  Router r;
  r.route("POST", "/p", [](Request req) -> Task<Response> {
    // The header is sent as "x-custom" and looked up as "X-CUSTOM", so the lookup has to ignore
    // case.
    co_return Response::text(200, req.peer.to_string() + "|" + std::string(req.path()) + "|" +
                                      std::string(req.query().value_or("-")) + "|" +
                                      std::string(req.headers.get("X-CUSTOM").value_or("-")) + "|" + req.body);
  });
  TestServer srv(std::move(r));
  // A client of its own instead of roundtrip, because the expected text contains its local port,
  // which must be read while the socket is still open.
  RawClient c(srv.port());
  c.send("POST /p?a=1&b HTTP/1.1\r\nHost: t\r\nConnection: close\r\nx-custom: v\r\nContent-Length: 3\r\n\r\nabc");
  auto raw = c.read_all();
  EXPECT_EQ(body_of(raw), "127.0.0.1:" + std::to_string(c.local_port()) + "|/p|a=1&b|v|abc");
}

TEST(HttpServer, KeepAliveCarriesSeveralRequests) {
  Router r;
  r.route("GET", "/a", text_handler("A"));
  TestServer srv(std::move(r));
  RawClient c(srv.port());
  // Both requests go out in one send, so the server must keep the bytes that follow the first head
  // and parse them as the next request. The second one asks for the close that ends read_all.
  c.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto raw = c.read_all();
  std::size_t count = 0;
  for (auto p = raw.find("HTTP/1.1 200 OK"); p != std::string::npos; p = raw.find("HTTP/1.1 200 OK", p + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  Router r;
  r.route("GET", "/boom", [](Request) -> Task<Response> {
    throw std::runtime_error("boom");
    // Makes the handler a coroutine, so the exception surfaces when its task is awaited and not
    // from the call to the handler.
    co_return Response(200);
  });
  TestServer srv(std::move(r));
  EXPECT_EQ(status_line(roundtrip(srv.port(), "GET", "/boom")), "HTTP/1.1 500 Internal Server Error");
}

Router streaming_router(std::shared_ptr<Probe> probe, std::vector<std::string> chunks) {
  Router r;
  r.route("GET", "/s", [probe, chunks](Request) -> Task<Response> {
    // Each request gets a new stream over a copy of the chunks, while the probe's counters are
    // shared by all streams of this router.
    auto res = Response::streamed(200, std::make_unique<GatedStream>(probe, chunks));
    res.headers.add("content-type", "text/event-stream");
    co_return res;
  });
  return r;
}

TEST(HttpServer, StreamedBodyIsChunkedAndEndsOnce) {
  auto probe = std::make_shared<Probe>();
  // A gate higher than any chunk index here means the stream never waits.
  probe->gate = 100;
  TestServer srv(streaming_router(probe, {"one", "", "three"}));
  auto raw = roundtrip(srv.port(), "GET", "/s");
  EXPECT_EQ(header_of(raw, "transfer-encoding"), "chunked");
  EXPECT_EQ(header_of(raw, "content-type"), "text/event-stream");
  // "one" and "three" are framed with their sizes 3 and 5. The empty chunk must leave no trace,
  // because a chunk of size zero is what ends a chunked body, and the client would take "three"
  // for something else.
  EXPECT_EQ(body_of(raw), "3\r\none\r\n5\r\nthree\r\n0\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load() == 1; }));
}

TEST(HttpServer, HeadOfAStreamDropsTheStreamUnread) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(streaming_router(probe, {"one"}));
  auto raw = roundtrip(srv.port(), "HEAD", "/s");
  EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(raw), "");
  // The GET would be chunked: no length of zero is claimed.
  EXPECT_EQ(header_of(raw, "content-length"), "<none>");
  EXPECT_EQ(probe->produced.load(), 0);
  // Read once without polling: the stream has to be gone by the time the client has seen the
  // connection end.
  EXPECT_EQ(probe->destroyed.load(), 1);
}

TEST(HttpServer, ClientGoingAwayMidStreamDestroysTheStream) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(streaming_router(probe, {"first", "never"}));
  {
    RawClient c(srv.port());
    c.send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n");
    // Waiting for the first chunk makes sure the stream has started and is held at its gate, which
    // stays at 0, before the client leaves.
    c.read_until("first\r\n");
  }  // closed while the stream waits for its gate
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load() == 1; }));
  // Still one chunk, so the stream was destroyed by the disconnect and did not run to its end.
  EXPECT_EQ(probe->produced.load(), 1);
  EXPECT_TRUE(eventually([&] { return srv.server().open_connections() == 0; }));
}

TEST(HttpServer, GracefulStopFinishesOpenStreamsAndRefusesNewConnections) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(streaming_router(probe, {"first", "second"}));
  RawClient streaming(srv.port());
  streaming.send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n");
  streaming.read_until("first\r\n");
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.connected());
  // connect can succeed before the server has accepted the connection, so the test waits until
  // both are counted before it stops the server.
  ASSERT_TRUE(eventually([&] { return srv.server().open_connections() == 2; }));

  srv.server().stop();
  // The idle connection is closed; the open stream goes on.
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_TRUE(eventually([&] { return !RawClient(srv.port()).connected(); }));
  // A time-out is the wanted result here: serving may not finish while a stream is still open.
  EXPECT_EQ(srv.finished().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // Lets the chunk at index 1 through, as the stream waits while the gate is below its index.
  probe->gate = 1;
  // The server closes the connection after the last chunk.
  auto raw = streaming.read_all();
  EXPECT_NE(raw.find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(srv.finished().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Deadlines short enough for a test; the keep-alive one differs so the
// cases tell them apart.
ConnectionLimits short_deadlines() {
  ConnectionLimits l;
  l.head_timeout = std::chrono::milliseconds(300);
  l.body_idle_timeout = std::chrono::milliseconds(300);
  l.keep_alive_timeout = std::chrono::milliseconds(600);
  return l;
}

Router deadline_router() {
  Router r;
  r.route("GET", "/a", text_handler("A"));
  r.route("POST", "/in",
          [](Request req) -> Task<Response> { co_return Response::text(200, std::to_string(req.body.size())); });
  // Takes longer than every deadline: answering is not bounded by them.
  r.route("GET", "/slow", [](Request) -> Task<Response> {
    co_await sleep_for(std::chrono::milliseconds(900));
    co_return Response::text(200, "late");
  });
  return r;
}

TEST(HttpServer, SlowClientsAreClosedAtTheirDeadline) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart
    // Both bounds are lower limits on when the close may come, and zero switches one off, since
    // elapsed time is never negative.
    milliseconds deadline;            // none sooner than this after the last piece...
    milliseconds from_first;          // ...or than this after the first
    std::string answer_starts;        // what the client reads before the close
  };
  const Case cases[] = {
      {"head never finished", {"GET /a HTTP/1.1\r\nHost: t\r\n"}, milliseconds(0), milliseconds(300), ""},
      // Bytes that keep coming do not extend the head's deadline.
      {"head trickled byte by byte",
       {"G", "E", "T", " ", "/", "a", " ", "H", "T", "T", "P"},
       milliseconds(0),
       milliseconds(300),
       ""},
      {"body stops half-way",
       {"POST /in HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345"},
       milliseconds(300),
       milliseconds(0),
       ""},
      {"idle after an answer",
       {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n"},
       milliseconds(600),
       milliseconds(0),
       "HTTP/1.1 200 OK"},
      {"idle after an answer, then half a head",
       {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n", "GET /a HTTP/1.1\r\n"},
       milliseconds(300),
       milliseconds(0),
       "HTTP/1.1 200 OK"},
      {"nothing sent at all", {}, milliseconds(0), milliseconds(300), ""},
  };
  TestServer srv(deadline_router(), short_deadlines());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before connecting: the server starts a connection's deadline
    // when it accepts it, which may come before connect returns here.
    const auto start = steady_clock::now();
    RawClient client(srv.port());
    auto last = start;
    bool closed_early = false;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // The trickled head has 11 pieces, so sending it takes about 1000 ms, well past the head's
      // 300 ms. The server may therefore close while pieces are still being sent, and the result
      // of send is not checked.
      if (i > 0) std::this_thread::sleep_for(milliseconds(100));
      closed_early = closed_early || client.peer_closed();
      // Taken before the send: the server may see the bytes, and start its
      // deadline, before this thread runs again after the send.
      last = steady_clock::now();
      client.send(c.pieces[i]);
    }
    const std::string got = client.read_all();  // until the server closes
    const auto end = steady_clock::now();
    EXPECT_EQ(got.substr(0, c.answer_starts.size()), c.answer_starts);
    // The search starts after the expected prefix: with no answer expected any status line fails
    // the case, and after a 200 a second one does, such as an error sent on closing.
    EXPECT_EQ(got.find("HTTP/1.1", c.answer_starts.size()), std::string::npos) << "a deadline is closed quietly";
    EXPECT_GE(end - last, c.deadline);
    EXPECT_GE(end - start, c.from_first);
    // The client's own receive time-out is 10 s, so an end within 5 s must have come from the
    // server.
    EXPECT_LT(end - start, seconds(5)) << "closed by the deadline, not by the client's time-out";
  }
  EXPECT_TRUE(eventually([&] { return srv.server().open_connections() == 0; }));
}

TEST(HttpServer, DeadlinesLeaveBusyConnectionsAlone) {
  using namespace std::chrono;
  // A body whose pieces come closer together than its idle deadline is read
  // whole, however long it takes in all. The gaps stay far below the
  // deadline, so that a test thread stalled on a busy machine does not
  // stretch one past it.
  ConnectionLimits idle_second = short_deadlines();
  idle_second.body_idle_timeout = milliseconds(1000);
  TestServer trickle(deadline_router(), idle_second);
  RawClient body(trickle.port());
  body.send("POST /in HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 15\r\n\r\n");
  // Fifteen gaps of 100 ms add up to about 1500 ms, more than the 1000 ms allowed. The body gets
  // through only if the deadline starts again with each piece.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    body.send("x");
  }
  EXPECT_EQ(body_of(body.read_all()), "15");

  // An answer that takes longer than every deadline, then a request on the
  // same connection before its keep-alive deadline.
  TestServer srv(deadline_router(), short_deadlines());
  RawClient kept(srv.port());
  kept.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(kept.read_until("late").find("HTTP/1.1 200 OK"), std::string::npos);
  // Short of the 600 ms keep-alive deadline, which has to count from the end of the slow answer:
  // counted from the request, it would have run out during the 900 ms the answer took.
  std::this_thread::sleep_for(milliseconds(100));
  kept.send("GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(kept.read_all().find("\r\n\r\nA"), std::string::npos);

  // A streamed answer that runs longer than every deadline.
  auto probe = std::make_shared<Probe>();
  TestServer streaming(streaming_router(probe, {"first", "second"}), short_deadlines());
  RawClient s(streaming.port());
  s.send("GET /s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  s.read_until("first\r\n");
  // Longer than the longest deadline, 600 ms, while the server has nothing to send and the client
  // sends nothing either.
  std::this_thread::sleep_for(milliseconds(900));
  probe->gate = 1;
  EXPECT_NE(s.read_all().find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos);
}

TEST(HttpServer, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  ConnectionLimits limits;
  limits.max_connections = 3;
  TestServer srv(deadline_router(), limits);
  std::vector<std::unique_ptr<RawClient>> held;
  // Held by pointer so that a growing vector moves pointers and not clients, whose destructor
  // closes the socket.
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(srv.port()));
  ASSERT_TRUE(eventually([&] { return srv.server().open_connections() == 3; }));

  // Over the bound: answered 503 and closed without waiting for a request.
  RawClient extra(srv.port());
  const auto start = std::chrono::steady_clock::now();
  const std::string refused = extra.read_all();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  // The refused connection must not take up a place in the count.
  EXPECT_EQ(srv.server().open_connections(), 3u);

  // The connections held carry on, and room made is room for a new one.
  for (auto& c : held) {
    // Sent without "Connection: close", so these connections stay open and keep their places.
    c->send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(c->read_until("\r\n\r\nA").find("HTTP/1.1 200 OK"), std::string::npos);
  }
  held.pop_back();
  // The server notices the closed client in its own time. Connecting before the count drops could
  // meet the bound again and get a 503.
  ASSERT_TRUE(eventually([&] { return srv.server().open_connections() == 2; }));
  EXPECT_EQ(status_line(roundtrip(srv.port(), "GET", "/a")), "HTTP/1.1 200 OK");
}

TEST(HttpServer, OversizedBodyRefusalReachesClientsThatSendTheWholeBodyFirst) {
  Router r;
  r.route("POST", "/in", [](Request req) -> Task<Response> { co_return Response::text(200, req.body); });
  // A route that answers an oversized body itself, as the relay does.
  r.route(
      "POST", "/own",
      [](Request req) -> Task<Response> { co_return Response::text(400, req.body_error.value_or("-")); },
      BodyLimit{1 << 20, false});
  TestServer srv(std::move(r));
  // 5 MiB is over both the default limit of 2 MiB and the 1 MiB that "/own" sets. As a single
  // chunk its size line reads "500000".
  const std::string body(5 << 20, 'x');
  char chunk_head[32];
  std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", body.size());
  struct Case {
    const char* target;
    bool chunked;
    std::string status;
  };
  const Case cases[] = {
      {"/in", false, "HTTP/1.1 413 Payload Too Large"},
      {"/in", true, "HTTP/1.1 413 Payload Too Large"},
      {"/own", false, "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.chunked ? " chunked" : ""));
    RawClient client(srv.port());
    std::string head = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: t\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Like most clients: the whole body goes out before the answer is read.
    ASSERT_TRUE(client.send(head));
    // The server has to go on reading after it has decided to refuse. Closing a socket with unread
    // data makes TCP reset the connection, which can break the upload or lose the answer before
    // the client reads it.
    ASSERT_TRUE(client.send(c.chunked ? chunk_head + body + "\r\n0\r\n\r\n" : body)) << "the upload was cut off";
    const std::string raw = client.read_all();
    EXPECT_EQ(status_line(raw), c.status);
    EXPECT_EQ(header_of(raw, "connection"), "close");
  }

  // A client that waits for "100 Continue" gets the refusal without sending
  // the body, and then the end of the connection.
  RawClient careful(srv.port());
  careful.send("POST /in HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5242880\r\n\r\n");
  // The refusal has to be the first status line, so no "100 Continue" may come before it.
  EXPECT_EQ(status_line(careful.read_all()), "HTTP/1.1 413 Payload Too Large");
}

TEST(HttpLimits, ListenerBoundsFitUnderTheOpenFileLimit) {
  for (std::uint64_t limit : {256ull, 1024ull, 4096ull, 20000ull, 65536ull, 1048576ull}) {
    SCOPED_TRACE(limit);
    const auto b = listener_bounds(limit);
    EXPECT_GT(b.control_plane, 0u);
    EXPECT_GE(b.data_plane, b.control_plane);
    EXPECT_LE(b.data_plane, kMaxConnectionsPerListener);
    // Every client connection with an upstream connection beside it, and
    // the control plane full, still leave descriptors for files and pools.
    if (limit >= 1024) {
      // With a limit of 20000 the data plane gets 9616, and 2 × 9616 + 256 = 19488 leaves at most
      // 512 for the control plane. Below 1024 this reserve is not demanded, only bounds that are
      // positive and in order.
      EXPECT_LE(2 * b.data_plane + b.control_plane + 256, limit);
    }
  }
  EXPECT_EQ(listener_bounds(20000).data_plane, 9616u);
  // A limit of zero does not shrink the bound to nothing but gives the full maximum.
  EXPECT_EQ(listener_bounds(0).data_plane, kMaxConnectionsPerListener);
}

TEST(HttpServer, ServeWithGracefulShutdownStopsWhenTheWatcherCompletes) {
  testing::Loop loop;
  Router r;
  r.route("GET", "/a", text_handler("A"));
  auto bound = Server::bind(loop.executor(), SocketAddress{"127.0.0.1", 0}, std::move(r));
  ASSERT_TRUE(bound);
  auto server = bound.value();
  EXPECT_NE(server->local_address().port, 0);
  auto result = loop.run([](std::shared_ptr<Server> s) -> Task<bool> {
    // Any task can act as the watcher; a 50 ms sleep stands in for a shutdown signal here.
    auto res = co_await s->serve_with_graceful_shutdown(sleep_for(std::chrono::milliseconds(50)));
    co_return res.has_value();
  }(server));
  EXPECT_TRUE(result);
  // Checked once without polling, so the listener must already be closed when the serving task
  // returns.
  EXPECT_FALSE(RawClient(server->local_address().port).connected());
}

TEST(HttpServer, BindReportsAnAddressInUse) {
  testing::Loop loop;
  auto first = Server::bind(loop.executor(), SocketAddress{"127.0.0.1", 0}, Router{});
  ASSERT_TRUE(first);
  // Port 0 let the system choose a port, and local_address gives the real one. `first` keeps its
  // server alive, so the port is still taken.
  auto second = Server::bind(loop.executor(), first.value()->local_address(), Router{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
  // The host has to be a numeric address; a name such as "localhost" makes bind fail.
  EXPECT_FALSE(Server::bind(loop.executor(), SocketAddress{"localhost", 0}, Router{}));
}

TEST(HttpServer, BindsIpv6Loopback) {
  testing::Loop loop;
  auto s = Server::bind(loop.executor(), SocketAddress{"::1", 0}, Router{});
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error();
  // rfind from position 0 can match only at the start, so this is a prefix test. The brackets keep
  // the address's colons apart from the one before the port.
  EXPECT_EQ(s.value()->local_address().to_string().rfind("[::1]:", 0), 0u);
}

}  // namespace
}  // namespace zentu::http
