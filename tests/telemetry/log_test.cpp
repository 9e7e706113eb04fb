/*
 * Checks how log filters are read, how one event becomes one line, and how lines reach standard
 * output. The filter tests only parse a text and ask whether a level and target pass. The output
 * tests point the standard output descriptor at a pipe or a temporary file, log through the
 * macros, put the descriptor back and then read what arrived. The filter and the background writer
 * belong to the whole process, so the output tests set the filter themselves, and the test that
 * starts the writer has to run after the synchronous one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "telemetry/log.hpp"

namespace zlog = zentu::telemetry::log;
using zentu::telemetry::log::Filter;
using zentu::telemetry::log::Level;

// A target directive covers its target and what lies below it at a "::" boundary:
// zentu_proxy::server=debug admits zentu_proxy::server::tls, while zentu_proxy::serverx falls back
// to the plain info level. Without a plain level, as in zentu_proxy=trace, other targets are off
// even for errors.
TEST(LogFilter, Directives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "zentu_proxy", true},
      {"info", Level::Warn, "zentu_proxy::server", true},
      {"info", Level::Debug, "zentu_proxy", false},
      {"info", Level::Trace, "zentu_proxy", false},
      {"info,zentu_proxy::server=debug", Level::Debug, "zentu_proxy::server", true},
      {"info,zentu_proxy::server=debug", Level::Debug, "zentu_proxy::server::tls", true},
      {"info,zentu_proxy::server=debug", Level::Debug, "zentu_proxy::serverx", false},
      {"info,zentu_proxy::server=debug", Level::Debug, "zentu_proxy::config", false},
      {"debug,zentu_proxy::cache=error", Level::Warn, "zentu_proxy::cache::store", false},
      {"debug,zentu_proxy::cache=error", Level::Debug, "zentu_proxy::config", true},
      {"zentu_proxy=trace", Level::Trace, "zentu_proxy::x", true},
      {"zentu_proxy=trace", Level::Error, "other", false},
      {"WARN", Level::Info, "a", false},
      {"WARN", Level::Warn, "a", true},
      {"off", Level::Error, "a", false},
      {"info,zentu_proxy=off", Level::Error, "zentu_proxy::server", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Assert rather than expect, because the next line dereferences the result.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, UnparsableTextsAreRefused) {
  // One bad directive refuses the whole text: info,x=y gives no filter although info alone parses.
  for (const char* bad : {"", "a=loud", "=info", "a b=info", ",", "info,x=y"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFilter, FromEnvironmentFallsBackToInfo) {
  zentu::test::EnvGuard env;
  env.set("ZENTU_LOG", "nonsense=???");
  Filter f = zlog::filter_from_env();
  EXPECT_TRUE(f.enabled(Level::Info, "zentu_proxy"));
  EXPECT_FALSE(f.enabled(Level::Debug, "zentu_proxy"));
  env.set("ZENTU_LOG", "debug");
  EXPECT_TRUE(zlog::filter_from_env().enabled(Level::Debug, "zentu_proxy"));
  env.unset("ZENTU_LOG");
  EXPECT_FALSE(zlog::filter_from_env().enabled(Level::Debug, "zentu_proxy"));
}

TEST(LogLine, OneLineWithFieldsAndNoEscapeCodes) {
  std::vector<zlog::Field> fields{{"addr", "127.0.0.1:8080"},
                                  {"metrics_enabled", true},
                                  {"n", 42},
                                  {"note", "two words"},
                                  {"evil", "a\nb\x1b[31m"}};
  // The message is escaped as the quoted values are, but gets no quotes itself.
  zlog::Event e{Level::Warn, "zentu_proxy::server", "listening\non", fields};
  std::string line = zlog::format_line(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(line.find(" WARN zentu_proxy::server: listening\\non addr=127.0.0.1:8080 metrics_enabled=true n=42 "
                      "note=\"two words\" evil=\"a\\nb\\u{1b}[31m\""),
            std::string::npos)
      << line;
  // RFC 3339 UTC timestamp first.
  ASSERT_GE(line.size(), 27u);
  // Z sits at index 26 because 10 characters of date, the T, 8 of time, a dot and 6 fractional
  // digits precede it.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
}

TEST(LogOutput, WritesEnabledEventsToStandardOutput) {
  // Redirect standard output to a pipe for the duration of the test.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Text already buffered must leave before the redirect, or it would end up in the pipe.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  zlog::set_filter(Filter::default_filter());
  ZLOG_INFO("zentu_proxy::test", "shown", {"k", 1});
  ZLOG_DEBUG("zentu_proxy::test", "hidden");
  ZLOG_ERROR("zentu_proxy::test", "also shown");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends are gone by now, so read returns 0 after the last line instead of blocking.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(out.find("INFO zentu_proxy::test: shown k=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR zentu_proxy::test: also shown\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

// Last in this file: the background writer stays on for the process.
TEST(LogOutput, InTheBackgroundLinesKeepTheirOrderAndNoneIsLost) {
  // mkstemp overwrites the X characters, so this must be a writable array. A file is used because
  // about 2,000 lines are written before the first read, enough to fill a pipe and block the
  // writer.
  char path[] = "/tmp/zentu-log-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  zlog::set_filter(Filter::default_filter());
  zlog::write_in_background();
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ZLOG_INFO("zentu_proxy::test", "line", {"t", t}, {"i", i});
    });
  for (auto& th : threads) th.join();
  // Written at once, after everything queued before it.
  ZLOG_WARN("zentu_proxy::test", "warned");
  ZLOG_INFO("zentu_proxy::test", "after");
  // Waits for the queued line; putting standard output back earlier could send it to the wrong
  // place.
  zlog::flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  char buf[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);

  std::vector<int> next(kThreads, 0);
  int lines = 0;
  std::size_t warned = std::string::npos, after = std::string::npos;
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = out.substr(pos, end - pos);
    if (line.find("warned") != std::string::npos) warned = static_cast<std::size_t>(lines);
    if (line.find(": after") != std::string::npos) after = static_cast<std::size_t>(lines);
    if (auto t = line.find(" t="); t != std::string::npos) {
      const int thread = std::stoi(line.substr(t + 3));
      const int i = std::stoi(line.substr(line.find(" i=") + 3));
      EXPECT_EQ(i, next[thread]) << "thread " << thread << " out of order";
      // Resuming from the number seen makes one gap count as one failure, not one for each later
      // line.
      next[thread] = i + 1;
    }
    ++lines;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  // Indexes start at 0, so 4 * 500 = 2000 queued lines put the warning at index 2000 and the last
  // line at 2001.
  EXPECT_EQ(warned, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(after, warned + 1);
}
