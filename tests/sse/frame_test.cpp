/*
 * Feeds byte strings to the frame parser, whole and in pieces, and compares the events that come
 * out, separators included. Both helpers push bytes, take events until none is ready and drain the
 * rest at the end, so a piecewise run can be held against a run on the whole input. The later
 * tests check the lines parsed from one event, the bytes written back and the two end-of-stream
 * checks.
 */
#include "sse/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using zentu::sse::frame::Frame;
using zentu::sse::frame::parse_frame_bytes;
using zentu::sse::frame::SseFrameParser;

namespace {

std::vector<std::string> split_all(std::string_view bytes) {
  SseFrameParser p;
  p.push(bytes);
  std::vector<std::string> out;
  while (auto e = p.next_frame()) out.push_back(*e);
  // Draining comes last, since it empties the buffer. The REST: mark keeps an unfinished tail
  // apart from a finished event.
  if (auto rest = p.drain_remaining()) out.push_back("REST:" + *rest);
  return out;
}

// The same, with the bytes pushed in the pieces that `cuts` marks, looking
// for events after every push as the live pipeline does.
std::vector<std::string> split_pushed(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  SseFrameParser p;
  std::vector<std::string> out;
  std::size_t at = 0;
  // Sends the bytes from the last cut up to `end`. Cuts must ascend and stay within the input,
  // because `end - at` is unsigned and would wrap. Equal cuts push an empty piece: {3, 3} on five
  // bytes pushes 3, 0 and 2 bytes.
  auto push_to = [&](std::size_t end) {
    p.push(bytes.substr(at, end - at));
    at = end;
    while (auto e = p.next_frame()) out.push_back(*e);
  };
  for (auto c : cuts) push_to(c);
  push_to(bytes.size());
  if (auto rest = p.drain_remaining()) out.push_back("REST:" + *rest);
  return out;
}

}  // namespace

TEST(SseFrameParser, SplitsAtTheFirstSeparator) {
  struct Case {
    std::string input;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"data: a\n\ndata: b", {"data: a\n\n", "REST:data: b"}},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {"data: a\r\n\r\n", "data: b\r\n\r\n"}},
      // "\n\r\n" between lines is no separator.
      {"a\n\r\nb\n\n", {"a\n\r\nb\n\n"}},
      // "\r\n\n" ends at its "\n\n".
      {"a\r\n\nb", {"a\r\n\n", "REST:b"}},
      {"\n\n\n\n", {"\n\n", "\n\n"}},
      {"no separator", {"REST:no separator"}},
      {"", {}},
      // A lone "\r" at the end is not yet a separator.
      {"a\r\n\r", {"REST:a\r\n\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_all(c.input), c.events) << c.input;
}

TEST(SseFrameParser, PiecesGiveTheSameEventsAsTheWhole) {
  const std::vector<std::string> inputs = {
      "data: a\n\ndata: b",
      "data: a\r\n\r\ndata: b\r\n\r\n",
      "a\n\r\nb\n\n",
      "a\r\n\nb",
      "\n\n\n\n",
      "a\r\n\r",
      "x\ny\r\nz\n\r\n\r\nw\r\r\n\nv\n",
      "event: e\r\ndata: 1\r\ndata: 2\n\nevent: f\ndata: 3\r\n\r\n:c\n\n",
  };
  for (const auto& in : inputs) {
    // The expected value comes from the parser itself, so this shows that cuts make no difference;
    // where events end is fixed by the table in the test above.
    const auto whole = split_all(in);
    // Every cut into two pieces and into three pieces.
    for (std::size_t i = 0; i <= in.size(); ++i) {
      EXPECT_EQ(split_pushed(in, {i}), whole) << in << " cut at " << i;
      // Starting at i keeps the cuts ascending, and the bounds include empty pieces. Four bytes
      // make 15 pairs.
      for (std::size_t j = i; j <= in.size(); ++j)
        EXPECT_EQ(split_pushed(in, {i, j}), whole) << in << " " << i << "," << j;
    }
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i < in.size(); ++i) bytewise.push_back(i);
    EXPECT_EQ(split_pushed(in, bytewise), whole) << in << " byte by byte";
  }
}

TEST(SseFrameParser, LargeEventInManyPiecesEndsWhereTheWholeDoes) {
  // Each line is 18 bytes, so the event grows to 55,556 lines, or 1,000,008 bytes, before the
  // blank line that closes it.
  std::string event;
  while (event.size() < 1'000'000) event += "data: {\"t\":\"ab\"}\r\n";
  const std::string all = event + "\r\n" + "data: [DONE]\n\n";
  std::vector<std::size_t> cuts;
  // 4093 leaves 7 when divided by 18, so the 244 cuts reach every offset within a line, also
  // between "\r" and "\n".
  for (std::size_t at = 4093; at < all.size(); at += 4093) cuts.push_back(at);
  EXPECT_EQ(split_pushed(all, cuts), (std::vector<std::string>{event + "\r\n", "data: [DONE]\n\n"}));
}

TEST(SseFrameParser, EventsAcrossPushesAndDrainOnce) {
  SseFrameParser p;
  p.push("data: one\n");
  // One "\n" is half a separator; the next push completes it and leaves "data: tw" in the buffer.
  EXPECT_EQ(p.next_frame(), std::nullopt);
  p.push("\ndata: tw");
  EXPECT_EQ(p.next_frame(), std::optional<std::string>("data: one\n\n"));
  EXPECT_EQ(p.next_frame(), std::nullopt);
  p.push("o\r\n\r");
  EXPECT_EQ(p.next_frame(), std::nullopt);
  p.push("\n");
  EXPECT_EQ(p.next_frame(), std::optional<std::string>("data: two\r\n\r\n"));
  p.push("tail");
  EXPECT_EQ(p.drain_remaining(), std::optional<std::string>("tail"));
  EXPECT_EQ(p.drain_remaining(), std::nullopt);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(SseFrameParser, ManySmallEventsInOneBuffer) {
  std::string all;
  for (int i = 0; i < 1000; ++i) all += "data: " + std::to_string(i) + "\n\n";
  SseFrameParser p;
  p.push(all);
  // When the extra event is pushed, 0 to 500 are taken and 499 older events must still come out
  // before it.
  for (int i = 0; i < 1000; ++i) {
    auto e = p.next_frame();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "data: " + std::to_string(i) + "\n\n");
    if (i == 500) p.push("data: x\n\n");  // pushing mid-way keeps the order
  }
  EXPECT_EQ(p.next_frame(), std::optional<std::string>("data: x\n\n"));
}

TEST(SseFrame, ParseDropsOneSeparatorCarriageReturnsAndEmptyLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A "\r" before "\n" is dropped, while one inside a line stays, as the last row shows.
  const std::vector<Case> cases = {
      {"event: a\r\ndata: {}\r\n\r\n", {"event: a", "data: {}"}},
      {"data: x\n\n\n\n", {"data: x"}},
      {"\r\n: comment\ndata: y\n\n", {": comment", "data: y"}},
      {"\n\n", {}},
      {"data: no separator", {"data: no separator"}},
      {"data: keeps\rinner\n\n", {"data: keeps\rinner"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_bytes(c.bytes).lines, c.lines) << c.bytes;
}

TEST(SseFrame, ToBytesIsLfFramed) {
  EXPECT_EQ(parse_frame_bytes("event: a\r\ndata: {}\r\n\r\n").to_bytes(), "event: a\ndata: {}\n\n");
  EXPECT_EQ(Frame{}.to_bytes(), "\n");
}

TEST(SseFrame, CompletionTests) {
  struct Case {
    std::string bytes;
    bool openai;
    bool anthropic;
  };
  // The match is exact: a missing space after the colon or a trailing space makes it fail. An
  // earlier line of the same field also spoils it, while comment and id lines before it do not.
  const std::vector<Case> cases = {
      {"data: [DONE]\r\n\r\n", true, false},
      {"data:[DONE]\n\n", false, false},
      {"data: [DONE] \n\n", false, false},
      {"data: {\"x\":1}\ndata: [DONE]\n\n", false, false},
      {": c\nid: 1\ndata: [DONE]\n\n", true, false},
      {"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", false, true},
      {"event: message_stop\ndata: anything\n\n", false, true},
      {"event:message_stop\n\n", false, false},
      {"event: message_stop \n\n", false, false},
      {"event: ping\nevent: message_stop\n\n", false, false},
      {"event: message_\xff\n\n", false, false},
      {"data: x\n\n", false, false},
  };
  for (const auto& c : cases) {
    Frame f = parse_frame_bytes(c.bytes);
    EXPECT_EQ(f.is_openai_done(), c.openai) << c.bytes;
    EXPECT_EQ(f.is_anthropic_complete(), c.anthropic) << c.bytes;
  }
}
