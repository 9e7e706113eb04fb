/*
 * Checks that widening a kill scope joins the added halt to the one already in force, hands back
 * the earlier scope, holds up under two threads and outlasts the recorder. Most of it runs on
 * in-memory recorders; the last test closes a recorder on disk and opens the file again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "flight_recorder/recorder.hpp"

namespace fr = zentu::flight_recorder;
namespace fs = std::filesystem;

namespace {

struct WidenCase {
  fr::KillScope::Value before;
  fr::KillScope::Value add;
  fr::KillScope::Value after;
};

TEST(WidenKillScopeTest, AddsHaltsAndNeverLiftsOne) {
  const WidenCase cases[] = {
      {fr::KillScope::None, fr::KillScope::Tools, fr::KillScope::Tools},
      {fr::KillScope::Llm, fr::KillScope::Tools, fr::KillScope::All},
      {fr::KillScope::Tools, fr::KillScope::Tools, fr::KillScope::Tools},
      {fr::KillScope::All, fr::KillScope::Tools, fr::KillScope::All},
      {fr::KillScope::Tools, fr::KillScope::Llm, fr::KillScope::All},
      {fr::KillScope::All, fr::KillScope::None, fr::KillScope::All},
  };
  for (const auto& c : cases) {
    auto r = fr::FlightRecorder::in_memory(true, 10);
    r->set_kill_scope(c.before);
    // The return value is the scope before the call: Llm widened by Tools returns Llm while the
    // stored scope becomes All.
    EXPECT_EQ(r->widen_kill_scope(c.add), c.before) << fr::KillScope(c.before).name();
    EXPECT_EQ(r->kill_scope(), c.after) << fr::KillScope(c.before).name() << " + " << fr::KillScope(c.add).name();
  }
}

TEST(WidenKillScopeTest, ConcurrentWideningsOfDifferentPlanesBothStick) {
  for (int round = 0; round < 50; ++round) {
    auto r = fr::FlightRecorder::in_memory(true, 10);
    std::thread a([&] { r->widen_kill_scope(fr::KillScope::Llm); });
    std::thread b([&] { r->widen_kill_scope(fr::KillScope::Tools); });
    a.join();
    b.join();
    // If a widening read the scope and wrote it back in separate steps, one halt could be lost and
    // leave only Llm or Tools.
    ASSERT_EQ(r->kill_scope(), fr::KillScope::All);
  }
}

TEST(WidenKillScopeTest, WidenedScopeIsPersisted) {
  std::string tmpl = (fs::temp_directory_path() / "zentu-widen-XXXXXX").string();
  // mkdtemp fills in the trailing X characters in place, so tmpl must be writable.
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = fr::governance_db_path(dir);
  {
    auto r = fr::FlightRecorder::open(path, true, 10, 604800);
    ASSERT_TRUE(r) << r.error();
    (*r)->set_kill_scope(fr::KillScope::Llm);
    EXPECT_EQ((*r)->widen_kill_scope(fr::KillScope::Tools), fr::KillScope::Llm);
  }
  {
    auto r = fr::FlightRecorder::open(path, true, 10, 604800);
    ASSERT_TRUE(r) << r.error();
    // Nothing set a scope on this second recorder, so All must come from the file.
    EXPECT_EQ((*r)->kill_scope(), fr::KillScope::All);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
