/*
 * Checks that changing the kill scope through the checked setter reports whether the value was
 * stored. The persistent tests set a scope, let the recorder go and open the same database again
 * to see what survived. For the failing case, a guard object blocks file writes for just one call,
 * which shows that the running recorder and the stored value may then differ.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "flight_recorder/recorder.hpp"
#include "flight_recorder/store.hpp"
#include "support/log_capture.hpp"

namespace fr = zentu::flight_recorder;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart, and remove_all clears leftovers of an earlier process
// that had the same id.
fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Makes every file write of this process fail with EFBIG while it lives.
class NoFileWrites {
 public:
  NoFileWrites() {
    // SIGXFSZ kills the process by default, so it must be ignored before the limit drops. The
    // destructor goes the other way round, limit first, for the same reason.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit none = old_;
    // Only the soft limit is lowered; with the hard limit untouched, the destructor can raise it
    // again without privileges.
    none.rlim_cur = 0;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
  }
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
  bool ok_ = false;
};

}  // namespace

TEST(SetKillScopeCheckedTest, InMemoryRecorderAlwaysSucceeds) {
  auto r = fr::FlightRecorder::in_memory(false, 5);
  auto res = r->set_kill_scope_checked(fr::KillScope::Tools);
  EXPECT_TRUE(res);
  EXPECT_EQ(r->kill_scope(), fr::KillScope::Tools);
}

TEST(SetKillScopeCheckedTest, PersistedScopeSurvivesReopen) {
  auto dir = fresh_dir("zentu-kill-checked");
  auto path = fr::governance_db_path(dir.string());
  {
    auto r = fr::FlightRecorder::open(path, true, 10, 3600);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE((*r)->set_kill_scope_checked(fr::KillScope::Llm));
  }
  auto again = fr::FlightRecorder::open(path, true, 10, 3600);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->kill_scope(), fr::KillScope::Llm);
  fs::remove_all(dir);
}

TEST(SetKillScopeCheckedTest, FailedWriteIsReportedAndScopeStillApplies) {
  auto dir = fresh_dir("zentu-kill-checked-fail");
  auto path = fr::governance_db_path(dir.string());
  {
    auto r = fr::FlightRecorder::open(path, true, 10, 3600);
    ASSERT_TRUE(r) << r.error();
    auto rec = *r;
    ASSERT_TRUE(rec->set_kill_scope_checked(fr::KillScope::Tools));
    rec->flush();

    zentu::test::LogCapture logs;
    // Declared outside the guarded block so that the checks run once file writes work again.
    zentu::util::Result<void, std::string> res;
    {
      NoFileWrites guard;
      ASSERT_TRUE(guard.ok());
      res = rec->set_kill_scope_checked(fr::KillScope::All);
    }
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().empty());
    // The new scope rules this process even though storing it failed; the reopened recorder below
    // falls back to Tools.
    EXPECT_EQ(rec->kill_scope(), fr::KillScope::All);
    EXPECT_TRUE(logs.has("flight recorder: kill scope persist failed"));
  }
  // The scope last stored is what a restart brings back.
  auto again = fr::FlightRecorder::open(path, true, 10, 3600);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->kill_scope(), fr::KillScope::Tools);
  fs::remove_all(dir);
}
