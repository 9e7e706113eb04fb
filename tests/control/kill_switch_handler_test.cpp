// The kill-switch POST when the governance database refuses the write: the
// scope applies in memory, and the operator is told it was not persisted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "control/handlers.hpp"
#include "control/state.hpp"
#include "flight_recorder/recorder.hpp"
#include "flight_recorder/store.hpp"
#include "http/client.hpp"
#include "http/runtime.hpp"
#include "server/wiring.hpp"

using namespace zentu;
namespace fs = std::filesystem;

namespace {

// Adapts the handler's awaitable response to the awaitable<void> that block_on runs here, handing
// the result out through a reference. State and request are taken by value, so the coroutine frame
// owns them across suspension; `out` must outlive the coroutine, which holds because the caller
// blocks until it ends.
boost::asio::awaitable<void> post(std::shared_ptr<const control::ControlState> state, http::Request req,
                                  http::Response& out) {
  out = co_await control::handle_set_kill_switch(std::move(state), std::move(req));
}

}  // namespace

TEST(KillSwitchHandler, PersistFailureAnswers500AndScopeStillApplies) {
  // The process id keeps concurrent runs apart, and the remove_all below clears what an earlier
  // process with the same id may have left.
  fs::path dir = fs::path(::testing::TempDir()) / ("zentu-kill-handler-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  http::Runtime rt(1);
  auto client = http::Client::create(rt.executor());
  ASSERT_TRUE(client);
  auto local = cache::store::LocalStore::open((dir / "cache.db").string(), util::Duration{3600, 0}, false);
  ASSERT_TRUE(local);
  auto wiring = server::build_wiring(config::Config::defaults(), cache::store::Store(std::move(*local)), *client,
                                     metrics::MetricsRegistry());
  control::ControlState& state = *wiring.control;
  // Opened while files can still be written, so that only the later write of the kill-switch event
  // meets the limit.
  auto opened =
      flight_recorder::FlightRecorder::open(flight_recorder::governance_db_path(dir.string()), true, 10, 3600);
  ASSERT_TRUE(opened) << opened.error();
  state.flight_recorder = *opened;
  std::shared_ptr<const control::ControlState> shared = wiring.control;

  http::Request req;
  req.method = "POST";
  req.target = "/api/kill-switch";
  req.headers.set("content-type", "application/json");
  req.headers.set("x-zentu-control-token", *shared->control_token);
  req.body = R"({"engaged":true,"scope":"tools"})";

  http::Response resp;
  {
    // Every file write of this process fails while the guard holds.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit drops to zero. The hard limit keeps its old value, which lets an
    // unprivileged process raise the soft one again afterwards. SIGXFSZ is ignored because its
    // default action would end the process instead of letting the write return an error.
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    rt.block_on(post(shared, std::move(req), resp));
    // Flushed before the limit is restored, so a write still pending at this point cannot succeed
    // later.
    shared->flight_recorder->flush();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.headers.get("content-type"), "application/problem+json");
  EXPECT_NE(resp.body.find("not persisted"), std::string::npos) << resp.body;
  EXPECT_EQ(shared->flight_recorder->kill_scope(), flight_recorder::KillScope::Tools);
  auto events = shared->flight_recorder->snapshot(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "operator engaged kill switch (scope: tools)");
  // `state` refers to the object owned through wiring.control, so it must not be used once these
  // owners are released.
  shared.reset();
  wiring = {};
  fs::remove_all(dir);
}
