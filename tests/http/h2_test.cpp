// HTTP/2 on the server's port: prior knowledge and the h2c upgrade, the same
// routing as HTTP/1.1, limits, streams, flow control, resets, protocol
// errors and graceful stop, driven frame by frame.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "h2_client.hpp"
#include "harness.hpp"
#include "http/h2_session.hpp"
#include "http/runtime.hpp"

namespace zentu::http {
namespace {

using testing::Answer;
using testing::eventually;
using testing::Fields;
using testing::GatedStream;
using testing::H2Client;
using testing::Probe;
using testing::RawClient;
using testing::TestServer;

// RST_STREAM and GOAWAY share these codes, so the tests compare them with both a stream's `reset`
// and the connection's GOAWAY code.
constexpr std::uint32_t kNoError = 0x0, kProtocolError = 0x1, kInternalError = 0x2, kFlowControlError = 0x3,
                        kFrameSizeError = 0x6, kRefusedStream = 0x7, kCancel = 0x8;

// The captured text lives in the lambda object and not in the coroutine frame, so the router
// holding the handler must outlive every call still running. The same goes for the gate and probe
// captured in h2_router.
Handler text_handler(std::string body) {
  return [body](Request) -> Task<Response> { co_return Response::text(200, body); };
}

// Answers with what the handler saw of the request.
Task<Response> echo(Request req) {
  // Fields by index: 0 method, 1 peer, 2 path, 3 query, 4 x-custom, 5 host, 6 cookie, 7 upgrade, 8
  // body. A "-" stands for an absent value, which keeps it apart from an empty one.
  std::string out =
      req.method + "|" + req.peer.to_string() + "|" + std::string(req.path()) + "|" +
      std::string(req.query().value_or("-")) + "|" + std::string(req.headers.get("x-custom").value_or("-")) + "|" +
      std::string(req.headers.get("host").value_or("-")) + "|" + std::string(req.headers.get("cookie").value_or("-")) +
      "|" + std::string(req.headers.get("upgrade").value_or("-")) + "|" + req.body;
  co_return Response::text(200, out);
}

// Field `i` of an echo answer.
std::string echoed(const std::string& body, int i) {
  std::size_t at = 0;
  // Each round steps past one separator: for "a|b|c" and i = 1, `at` becomes 2 and the result is
  // "b". `i` must not exceed the number of separators, because npos + 1 wraps to 0 and the search
  // would start over. For the last field the length computed from npos is larger than what is
  // left, and substr stops at the end.
  for (int k = 0; k < i; ++k) at = body.find('|', at) + 1;
  return body.substr(at, body.find('|', at) - at);
}

Task<Response> body_size(Request req) {
  // Shows both what was buffered and why buffering stopped: a body over the route's own limit
  // arrives empty, which gives "0 length limit exceeded".
  co_return Response::text(200, std::to_string(req.body.size()) + (req.body_error ? " " + *req.body_error : ""));
}

struct Gate {
  // Atomic because the test thread opens it while a handler polls it on the server's side.
  std::atomic<bool> open{false};
};

// /a, /echo, /size, /own (a 10-byte limit of its own), /s (a gated stream),
// /slow (a handler that waits for `gate` and then streams), /boom.
Router h2_router(std::shared_ptr<Probe> probe, std::shared_ptr<Gate> gate = std::make_shared<Gate>()) {
  Router r;
  r.route("GET", "/a", text_handler("get-a"));
  r.route("POST", "/a", text_handler("post-a"));
  r.route("POST", "/echo", echo);
  r.route("GET", "/echo", echo);
  r.route("POST", "/size", body_size);
  r.route("POST", "/own", body_size, BodyLimit{10, false});
  // The first chunk comes at once and the second waits until the test raises `probe->gate`, which
  // lets a test hold a stream half sent for as long as it needs.
  r.route("GET", "/s", [probe](Request) -> Task<Response> {
    auto res =
        Response::streamed(200, std::make_unique<GatedStream>(probe, std::vector<std::string>{"first", "second"}));
    res.headers.add("content-type", "text/event-stream");
    // Has no place in HTTP/2; it is set here so that a test can check it is dropped on the way
    // out.
    res.headers.add("connection", "keep-alive");
    co_return res;
  });
  // The wait suspends the coroutine between polls instead of blocking its thread, so frames and
  // other streams are still served. The body stream is created only after the gate opens, which
  // lets a test reset the request before there is any answer.
  r.route("GET", "/slow", [probe, gate](Request) -> Task<Response> {
    while (!gate->open.load()) co_await sleep_for(std::chrono::milliseconds(2));
    co_return Response::streamed(200, std::make_unique<GatedStream>(probe, std::vector<std::string>{"x"}));
  });
  r.route("GET", "/boom", [](Request) -> Task<Response> {
    // The co_return below is never reached, but it makes the lambda a coroutine. Without it this
    // would be a plain function that throws at the call itself.
    throw std::runtime_error("boom");
    co_return Response(200);
  });
  return r;
}

// The 14 bytes of "PRI * HTTP/2.0" decide for HTTP/2, and any shorter start of them, even none,
// asks for more. One differing byte is enough for HTTP/1: "PRI /" parts from the preface at its
// fifth byte.
TEST(Http2, DetectsThePrefaceFromTheFirstBytes) {
  struct Case {
    std::string_view bytes;
    h2::Protocol want;
  } cases[] = {
      {"", h2::Protocol::NeedMore},
      {"P", h2::Protocol::NeedMore},
      {"PRI * HTTP/2", h2::Protocol::NeedMore},
      {"PRI * HTTP/2.0", h2::Protocol::Http2},
      {testing::kPreface, h2::Protocol::Http2},
      {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", h2::Protocol::Http2},  // the session refuses the rest
      {"POST /v1/messages HTTP/1.1\r\n", h2::Protocol::Http1},
      {"GET / HTTP/1.1\r\n", h2::Protocol::Http1},
      {"PRI / HTTP/1.1\r\n", h2::Protocol::Http1},
  };
  for (const auto& c : cases) EXPECT_EQ(h2::detect(c.bytes), c.want) << c.bytes;
}

TEST(Http2, UpgradeNeedsH2cBothConnectionTokensAndOneSettingsField) {
  // "AAMAAABkAAQCAAAAAAIAAAAA": three settings entries, as curl sends.
  const std::string good = "AAMAAABkAAQCAAAAAAIAAAAA";
  struct Case {
    Fields fields;
    bool upgrades;
  } cases[] = {
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}, {"HTTP2-Settings", good}}, true},
      {{{"upgrade", "websocket, H2C"},
        {"connection", "keep-alive, upgrade"},
        {"connection", "http2-settings"},
        {"http2-settings", good}},
       true},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}, {"HTTP2-Settings", ""}}, true},
      {{{"Upgrade", "h2"}, {"Connection", "Upgrade, HTTP2-Settings"}, {"HTTP2-Settings", good}}, false},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade"}, {"HTTP2-Settings", good}}, false},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}}, false},
      {{{"Upgrade", "h2c"},
        {"Connection", "Upgrade, HTTP2-Settings"},
        {"HTTP2-Settings", good},
        {"HTTP2-Settings", good}},
       false},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}, {"HTTP2-Settings", "!!!!"}}, false},
      // Five bytes are no list of six-byte entries.
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}, {"HTTP2-Settings", "AAMAAAA"}}, false},
  };
  // The accepted cases show that names and tokens match in any case, that the Connection tokens
  // may be spread over several fields, and that an empty settings value is a valid list of no
  // entries. A repeated settings field is refused rather than one of the two being chosen.
  for (const auto& c : cases) {
    Headers h;
    std::string trace;
    for (const auto& [n, v] : c.fields) {
      h.add(n, v);
      trace += n + ": " + v + "; ";
    }
    EXPECT_EQ(h2::upgrade_settings(h).has_value(), c.upgrades) << trace;
  }
}

TEST(Http2, RoutesAsOverHttp1OnOneConnection) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(h2_router(probe));
  H2Client c(srv.port());
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow, length;
  } cases[] = {
      {"GET", "/a", 200, "get-a", "<none>", "5"},
      {"POST", "/a", 200, "post-a", "<none>", "6"},
      {"DELETE", "/a", 405, "", "GET, HEAD, POST", "0"},
      {"HEAD", "/a", 200, "", "<none>", "5"},
      {"GET", "/nowhere", 404, "", "<none>", "0"},
      {"GET", "/boom", 500, "", "<none>", "0"},
      // A HEAD of a streamed answer: no length, and the stream is never read.
      {"HEAD", "/s", 200, "", "<none>", "<none>"},
  };
  // Streams opened by a client have odd, rising numbers, so every request on the connection takes
  // the next one up by two.
  std::uint32_t stream = 1;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.method + " " + c2.path);
    c.request(stream, c2.method, c2.path);
    Answer a = c.answer(stream);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.status, c2.status);
    EXPECT_EQ(a.body, c2.body);
    EXPECT_EQ(a.header("allow"), c2.allow);
    // HEAD /a has an empty body but still announces 5, the length that GET would send.
    EXPECT_EQ(a.header("content-length"), c2.length);
    stream += 2;
  }
  // HEAD /s runs the GET handler, so a stream was built, yet no chunk was asked of it.
  EXPECT_EQ(probe->produced.load(), 0);
  // The server may let go of the stream after the client has read the answer, so this is polled
  // rather than checked once.
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load() == 1; }));
  // Neither the 404 and 405 nor the handler that threw cost the connection.
  EXPECT_EQ(srv.server().open_connections(), 1u);
}

TEST(Http2, RequestPartsReachTheHandler) {
  TestServer srv(h2_router(std::make_shared<Probe>()));
  H2Client c(srv.port());
  // HTTP/2 lets a client split its cookies over several fields; the handler must see them joined
  // as "a=1; b=2". The query arrives undecoded, and `:authority` takes the place of the Host
  // header.
  c.request(1, "POST", "/echo?a=1&b", {{"x-custom", "v"}, {"cookie", "a=1"}, {"cookie", "b=2"}}, "abc",
            "ctl.example:9090");
  Answer a = c.answer(1);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST|127.0.0.1:" + std::to_string(c.raw().local_port()) +
                        "|/echo|a=1&b|v|ctl.example:9090|a=1; b=2|-|abc");
}

TEST(Http2, AuthorityIsTheHostAndMustAgreeWithIt) {
  TestServer srv(h2_router(std::make_shared<Probe>()));
  H2Client c(srv.port());
  struct Case {
    std::string authority;
    Fields extra;
    int status;
    std::string host;  // as the handler saw it
  } cases[] = {
      {"evil.example", {}, 200, "evil.example"},
      {"localhost:9090", {{"host", "LOCALHOST:9090"}}, 200, "LOCALHOST:9090"},
      {"", {{"host", "h.example"}}, 200, "h.example"},
      {"localhost", {{"host", "evil.example"}}, 400, ""},
  };
  std::uint32_t stream = 1;
  // When both are sent they are compared without regard to case, and the handler gets the Host
  // spelling: "localhost:9090" with "LOCALHOST:9090" passes and yields the latter. With only one
  // of them, that one becomes the host.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.authority);
    c.request(stream, "GET", "/echo", k.extra, "", k.authority);
    Answer a = c.answer(stream);
    EXPECT_EQ(a.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(echoed(a.body, 5), k.host);
    }
    stream += 2;
  }
  // Neither: nghttp2 resets the stream as malformed.
  c.request(stream, "GET", "/echo", {}, "", "");
  // No response is sent here, only RST_STREAM, so `status` would stay 0.
  EXPECT_EQ(c.answer(stream).reset, kProtocolError);
}

TEST(Http2, BodyLimitsAsOverHttp1) {
  TestServer srv(h2_router(std::make_shared<Probe>()));
  H2Client c(srv.port());
  const std::string at_limit(kDefaultBodyLimit, 'x');
  const std::string over(kDefaultBodyLimit + 1, 'x');
  struct Case {
    std::string path;
    const std::string* body;
    // A declared length can be judged from the headers alone, while an undeclared body must be
    // counted as its DATA arrives. Both ways have to end in the same answer.
    bool declare_length;
    int status;
    std::string answer;
  } cases[] = {
      {"/size", &at_limit, true, 200, "2097152"},
      {"/size", &at_limit, false, 200, "2097152"},
      {"/size", &over, true, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/size", &over, false, 413, "Failed to buffer the request body: length limit exceeded"},
  };
  std::uint32_t stream = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.body->size()) + (k.declare_length ? " declared" : ""));
    Fields extra;
    if (k.declare_length) extra.emplace_back("content-length", std::to_string(k.body->size()));
    // The body is far larger than the 65535-byte starting window, so the client reads frames while
    // it is still sending. A 413 that comes in meanwhile is stored for its stream and found by
    // answer() afterwards.
    c.request(stream, "POST", k.path, extra, *k.body);
    Answer a = c.answer(stream);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body, k.answer);
    stream += 2;
  }
  // A route that handles its own limit runs with the reason.
  const std::string eleven(11, 'z');
  // Eleven bytes against the route's limit of ten. Unlike /size, the handler is still called and
  // the answer is its own 200.
  for (bool declared : {true, false}) {
    Fields extra;
    if (declared) extra.emplace_back("content-length", "11");
    c.request(stream, "POST", "/own", extra, eleven);
    Answer a = c.answer(stream);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "0 length limit exceeded");
    stream += 2;
  }
  // The connection carries on.
  c.request(stream, "GET", "/a");
  EXPECT_EQ(c.answer(stream).body, "get-a");
}

TEST(Http2, HeaderListOverTheLimitIs431AndTheBoundsAreAnnounced) {
  TestServer srv(h2_router(std::make_shared<Probe>()));
  H2Client c(srv.port());
  Fields big;
  // The values alone make 8 * 9000 = 72000 bytes, so the block goes out as one HEADERS and four
  // CONTINUATION frames of up to 16384 bytes.
  for (int i = 0; i < 8; ++i) big.emplace_back("x-big-" + std::to_string(i), std::string(9000, 'v'));
  c.request(1, "GET", "/a", big);
  EXPECT_EQ(c.answer(1).status, 431);
  // Header compression state is shared by the whole connection, so this request only works if the
  // refused block was still decoded to its end.
  c.request(3, "GET", "/a");
  EXPECT_EQ(c.answer(3).status, 200);

  std::map<int, std::uint32_t> announced;
  const std::string& s = c.server_settings();
  // An entry is six bytes, a 16-bit identifier and then a 32-bit value. The payload was kept while
  // the answers above were being read, so it must not be looked at before them.
  for (std::size_t i = 0; i + 6 <= s.size(); i += 6)
    announced[static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1])] =
        testing::read_be32(s, i + 2);
  EXPECT_EQ(announced[0x3], h2::kMaxConcurrentStreams);
  EXPECT_EQ(announced[0x6], h2::kMaxHeaderListBytes);
}

TEST(Http2, ASlowStreamDoesNotStallTheOthers) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(h2_router(probe));
  H2Client c(srv.port());
  c.request(1, "GET", "/s");
  EXPECT_EQ(c.data_until(1, 5), "first");
  c.request(3, "GET", "/a");
  // Stream 3 is answered in full while stream 1 still waits for its gate, so neither the handler
  // nor the writer of one stream holds up another.
  EXPECT_EQ(c.answer(3).body, "get-a");
  EXPECT_FALSE(c.seen(1).ended);
  // Raised only after the check that stream 1 is still open; any earlier, the stream could have
  // ended by then.
  probe->gate = 1;
  Answer a = c.answer(1);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.body, "firstsecond");
  EXPECT_EQ(a.header("content-type"), "text/event-stream");
  // HTTP/1.1 connection fields never reach an HTTP/2 peer.
  EXPECT_EQ(a.header("connection"), "<none>");
  EXPECT_EQ(a.header("content-length"), "<none>");
}

TEST(Http2, AResetStreamDropsItsBodyStreamAndTheConnectionGoesOn) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(h2_router(probe));
  H2Client c(srv.port());
  c.request(1, "GET", "/s");
  EXPECT_EQ(c.data_until(1, 5), "first");
  c.send(testing::rst_stream(1, kCancel));
  // Dropped while it waited for its gate, as when an HTTP/1.1 client leaves.
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load() == 1; }));
  // Only "first" was ever produced. The count is read after the stream is gone, when it can no
  // longer grow.
  EXPECT_EQ(probe->produced.load(), 1);
  c.request(3, "GET", "/a");
  EXPECT_EQ(c.answer(3).body, "get-a");
}

TEST(Http2, AResetDuringTheHandlerDropsItsAnswerUnread) {
  auto probe = std::make_shared<Probe>();
  auto gate = std::make_shared<Gate>();
  TestServer srv(h2_router(probe, gate));
  H2Client c(srv.port());
  c.request(1, "GET", "/slow");
  c.send(testing::rst_stream(1, kCancel));
  c.ping();  // the reset has been read
  // Must come after the ping. If the gate opened sooner, the handler could answer before the
  // server had read the reset, and the test would show nothing.
  gate->open = true;
  // The handler is not cut short by the reset: it runs on and builds its stream, which is then
  // destroyed without being read.
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load() == 1; }));
  EXPECT_EQ(probe->produced.load(), 0);
  c.request(3, "GET", "/a");
  EXPECT_EQ(c.answer(3).body, "get-a");
  EXPECT_FALSE(c.seen(1).ended);
}

TEST(Http2, FlowControlHoldsAStreamedAnswerUntilTheWindowOpens) {
  auto probe = std::make_shared<Probe>();
  // Opens the gate well past the two chunks, so that nothing but flow control can hold the answer
  // back.
  probe->gate = 100;
  TestServer srv(h2_router(probe));
  // An eight-byte stream window that the client opens only by hand.
  H2Client c(srv.port(), true, 8);
  // Has to be off before any DATA arrives, or the client would hand back each byte it reads and
  // the window would never run out.
  c.auto_window_update(false);
  c.request(1, "GET", "/s");
  // The chunks make 5 + 6 = 11 bytes. Eight fit the window, so the second chunk is cut after "sec"
  // and "ond" stays with the server.
  EXPECT_EQ(c.data_until(1, 8), "firstsec");
  // Any DATA sent in spite of the full window would have been read by the time the ping is
  // answered.
  c.ping();
  EXPECT_EQ(c.seen(1).body, "firstsec");
  EXPECT_FALSE(c.seen(1).ended);
  c.send(testing::window_update(1, 100));
  Answer a = c.answer(1);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.body, "firstsecond");
}

TEST(Http2, MalformedFramesEndOnlyTheirOwnConnection) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(h2_router(probe));
  // A bystander with a stream in progress on its own connection.
  H2Client bystander(srv.port());
  bystander.request(1, "GET", "/s");
  ASSERT_EQ(bystander.data_until(1, 5), "first");

  using namespace testing;
  // A correct start of a connection, so that in the cases built on it only the frames that follow
  // can be at fault.
  const std::string open = std::string(kPreface) + settings({});
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::uint32_t> goaway;  // none: closed without one
  } cases[] = {
      {"bad preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settings({}), kProtocolError},
      {"first frame not SETTINGS", std::string(kPreface) + frame(kPing, 0, 0, "12345678"), kProtocolError},
      {"frame over the maximum size", open + frame(kData, 0, 1, std::string(16385, 'x')), kFrameSizeError},
      {"SETTINGS of a bad length", open + frame(kSettings, 0, 0, "12345"), kFrameSizeError},
      {"connection window past 2^31-1", open + window_update(0, 0x7fffffff) + window_update(0, 0x7fffffff),
       kFlowControlError},
      {"stream window past 2^31-1 by SETTINGS", open + settings({{0x4, 0x80000000u}}), kFlowControlError},
      {"WINDOW_UPDATE of zero", open + window_update(0, 0), kProtocolError},
      {"RST_STREAM on an idle stream", open + rst_stream(5, kCancel), kProtocolError},
      {"RST_STREAM on stream 0", open + rst_stream(0, kCancel), kProtocolError},
      {"HEADERS on an even stream", open + headers(2, request_fields("GET", "/a"), true), kProtocolError},
      {"CONTINUATION without HEADERS", open + frame(kContinuation, kEndHeaders, 1, ""), kProtocolError},
      {"DATA on stream 0", open + frame(kData, 0, 0, "x"), kProtocolError},
      {"GOAWAY on a stream", open + frame(kGoaway, 0, 1, be32(0) + be32(0)), kProtocolError},
  };
  // The sizes sit just past their bounds: 16385 is one byte over the default maximum frame, 5 is
  // no multiple of the six bytes of a settings entry, and 0x80000000 is one more than the largest
  // window.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // No handshake from the client, because the bytes of each case bring their own preface, good
    // or bad.
    H2Client bad(srv.port(), false);
    bad.send(k.bytes);
    EXPECT_EQ(bad.read_goaway(), k.goaway);
    EXPECT_TRUE(bad.closed_by_server());
  }
  // Garbage that is not HTTP/2 at all gets the HTTP/1.1 answer to garbage.
  RawClient junk(srv.port());
  junk.send("\x16\x03\x01 not a request\r\n\r\n");
  EXPECT_EQ(junk.read_all().substr(0, 12), "HTTP/1.1 400");

  // The bystander's stream was half sent during all of the failures above, so its finish shows
  // that none of them reached another connection.
  probe->gate = 1;
  Answer a = bystander.answer(1);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.body, "firstsecond");
  bystander.request(3, "GET", "/a");
  EXPECT_EQ(bystander.answer(3).body, "get-a");
}

TEST(Http2, ClientGoawayLetsOpenStreamsFinish) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(h2_router(probe));
  H2Client c(srv.port());
  c.request(1, "GET", "/s");
  EXPECT_EQ(c.data_until(1, 5), "first");
  // The last-stream number in a client's GOAWAY speaks of streams opened by the server, so 0 does
  // not give up the client's own stream 1.
  c.send(testing::goaway(0, kNoError));
  // Makes sure the server has read the GOAWAY while the stream is still held open.
  c.ping();
  probe->gate = 1;
  EXPECT_EQ(c.answer(1).body, "firstsecond");
  // Once the last open stream is done, the server closes the connection without being asked again.
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(eventually([&] { return srv.server().open_connections() == 0; }));
}

TEST(Http2, GracefulStopSendsGoawayAndFinishesOpenStreams) {
  auto probe = std::make_shared<Probe>();
  TestServer srv(h2_router(probe));
  H2Client streaming(srv.port());
  streaming.request(1, "GET", "/s");
  EXPECT_EQ(streaming.data_until(1, 5), "first");
  H2Client idle(srv.port());
  idle.request(1, "GET", "/a");
  EXPECT_EQ(idle.answer(1).body, "get-a");
  // Both connections must be known to the server before the stop, so that it has one idle and one
  // busy to deal with.
  ASSERT_TRUE(eventually([&] { return srv.server().open_connections() == 2; }));

  srv.server().stop();
  EXPECT_EQ(idle.read_goaway(), kNoError);
  EXPECT_TRUE(idle.closed_by_server());
  // The busy connection is told of the stop at once, not only when its stream is done.
  EXPECT_EQ(streaming.read_goaway(), kNoError);
  // The server is still running at this point, because stream 1 waits for a gate that nobody has
  // opened.
  EXPECT_EQ(srv.finished().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  probe->gate = 1;
  Answer a = streaming.answer(1);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.body, "firstsecond");
  EXPECT_TRUE(streaming.closed_by_server());
  // With the last stream delivered nothing is left to wait for, and the server's run comes to its
  // end.
  EXPECT_EQ(srv.finished().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Http2, UpgradeFromHttp1AnswersOnStreamOne) {
  TestServer srv(h2_router(std::make_shared<Probe>()));
  const std::string upgrade =
      "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n";
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer, length;
  } cases[] = {
      {"GET", "/a", "", 200, "get-a", "5"},
      {"HEAD", "/a", "", 200, "", "5"},
      {"POST", "/echo?q", "hello", 200, "", "<none>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    // The connection starts as HTTP/1.1, so the client must not send its preface yet.
    H2Client c(srv.port(), false);
    std::string req = k.method + " " + k.target + " HTTP/1.1\r\nHost: up.example\r\n" + upgrade;
    // The server needs the length to find the end of the body, since HTTP/2 frames follow on the
    // same connection.
    if (!k.body.empty()) req += "Content-Length: " + std::to_string(k.body.size()) + "\r\n";
    c.send(req + "\r\n" + k.body);
    // The 101 head has to be taken off the connection first; next_frame would otherwise read its
    // text as a frame header.
    auto head = c.raw().take_until("\r\n\r\n");
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
    c.send(std::string(testing::kPreface) + testing::settings({}));
    // The upgraded request itself becomes stream 1. The client sends no HEADERS for it, and its
    // next own stream is therefore 3.
    Answer a = c.answer(1);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.status, k.status);
    // The expected text contains the client's port, known only once it is connected, so it is
    // built here and not taken from the table.
    if (k.method == "POST") {
      // The fields that asked for the switch stay on the HTTP/1.1 hop.
      EXPECT_EQ(a.body, "POST|127.0.0.1:" + std::to_string(c.raw().local_port()) + "|/echo|q|-|up.example|-|-|hello");
    } else {
      EXPECT_EQ(a.body, k.answer);
      EXPECT_EQ(a.header("content-length"), k.length);
    }
    // The connection now speaks HTTP/2.
    c.request(3, "GET", "/a");
    EXPECT_EQ(c.answer(3).body, "get-a");
  }
  // Settings that do not decode: no switch, an HTTP/1.1 answer.
  RawClient plain(srv.port());
  // The extra `close` token has the connection ended after the answer, which lets read_all come to
  // an end.
  plain.send(
      "GET /a HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings, close\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: !!!\r\n\r\n");
  auto raw = plain.read_all();
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(raw.find("get-a"), std::string::npos);
}

// A session on a socket accepted by the test, with bounds of its own.
class DirectSession {
 public:
  // Port 0 lets the system pick a free one, which is then read back for the client.
  DirectSession(Router router, h2::Limits limits)
      : router_(std::move(router)), acceptor_(loop_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // The acceptor is already listening, so this connect completes before anything is accepted.
    // The other way round, the blocking accept below would wait for a client that this same thread
    // had yet to create.
    client_.emplace(port_);
    // The socket and the session's coroutine share one strand, so their work never runs at the
    // same time even on a loop with several threads.
    auto strand = boost::asio::make_strand(loop_.executor());
    socket_.emplace(acceptor_.accept(strand));
    // The lambda is a temporary that is gone when this statement ends, while the coroutine runs
    // on. The object and the limits are therefore passed as parameters, which are copied into the
    // coroutine frame, and not captured.
    boost::asio::co_spawn(
        strand,
        [](DirectSession* self, h2::Limits l) -> Task<void> {
          // The session works on this object's socket and router, so both must stay in place until
          // `done_` is set.
          h2::Session session(*self->socket_, self->router_, SocketAddress{"127.0.0.1", 1}, l);
          co_await session.run("");
        }(this, limits),
        [this](std::exception_ptr) { done_.set_value(); });
  }
  ~DirectSession() {
    // Dropping the client closes its end and so brings the session to finish. Only then is it
    // right to wait: with the client still connected the wait could last until the idle timeout.
    // The promise is also set when the session ends with an exception.
    client_.reset();
    done_.get_future().wait();
  }
  H2Client& client() { return *client_; }

 private:
  // Declared first and so destroyed last, after the acceptor and the socket that use its executor.
  testing::Loop loop_;
  Router router_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::optional<H2Client> client_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::promise<void> done_;
};

TEST(Http2, ResetRequestsStillBeingServedCountAgainstTheStreamBound) {
  auto probe = std::make_shared<Probe>();
  auto gate = std::make_shared<Gate>();
  h2::Limits limits;
  // With room for a single stream, one handler that is still running is enough to fill the
  // session.
  limits.max_concurrent_streams = 1;
  DirectSession s(h2_router(probe, gate), limits);
  auto& c = s.client();
  c.request(1, "GET", "/slow");
  c.send(testing::rst_stream(1, kCancel));
  // Stream 1 is closed, but its handler still runs.
  c.request(3, "GET", "/a");
  // REFUSED_STREAM tells the client that the request was not processed and may be sent again. Had
  // the reset freed the place at once, a client could start any number of handlers by opening and
  // resetting streams.
  EXPECT_EQ(c.answer(3).reset, kRefusedStream);
  gate->open = true;
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load() == 1; }));
  c.ping();
  // A stream number is used up even when the stream was refused, so the retry goes out on 5 and
  // not on 3.
  c.request(5, "GET", "/a");
  EXPECT_EQ(c.answer(5).body, "get-a");
}

TEST(Http2, AnIdleConnectionIsClosedWithGoaway) {
  h2::Limits limits;
  // Long enough that a busy machine cannot let it pass before the request.
  limits.idle_timeout = std::chrono::seconds(1);
  DirectSession s(h2_router(std::make_shared<Probe>()), limits);
  auto& c = s.client();
  c.request(1, "GET", "/a");
  EXPECT_EQ(c.answer(1).body, "get-a");
  // This read blocks until the idle timeout has passed. The code is NO_ERROR, as the client did
  // nothing wrong.
  EXPECT_EQ(c.read_goaway(), kNoError);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(Http2, AStreamThatFailsIsResetNotEndedAsWhole) {
  Router r;
  // Gives one good chunk and then an error, so that the failure comes when the 200 and part of the
  // body may already be on their way.
  struct Failing final : BodyStream {
    int n = 0;
    Task<std::optional<StreamChunk>> next() override {
      if (n++ == 0) co_return StreamChunk(std::string("part"));
      co_return StreamChunk(util::unexpected(StreamError{"upstream broke"}));
    }
  };
  r.route("GET", "/f",
          [](Request) -> Task<Response> { co_return Response::streamed(200, std::make_unique<Failing>()); });
  TestServer srv(std::move(r));
  H2Client c(srv.port());
  c.request(1, "GET", "/f");
  Answer a = c.answer(1);
  EXPECT_EQ(a.body, "part");
  // END_STREAM would present "part" as the whole body. The status can no longer be changed, so the
  // reset is what tells the client that the answer is cut short.
  EXPECT_FALSE(a.ended);
  EXPECT_EQ(a.reset, kInternalError);
}

}  // namespace
}  // namespace zentu::http
