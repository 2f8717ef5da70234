// How the loop ends: the system's SIGTERM and an exit request both deliver the exit event and
// end the loop with their code; nothing handed to the loop afterwards runs or hangs its caller.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "gtk/page_harness.hpp"
#include "gtk/test_page.hpp"

namespace gtk_test {
namespace {

struct ExitCase {
  std::string name;
  std::function<void(host::App&)> end;
  int code;
};

class ExitTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, EndsTheLoopWithTheExitEvent) {
  HarnessOptions options;
  options.assets = {{"/index.html", kTestPage}};
  PageHarness harness(std::move(options));
  ASSERT_EQ(harness.start_error(), "");

  GetParam().end(harness.app());
  std::optional<int> code = harness.wait_for_exit();
  ASSERT_TRUE(code.has_value()) << "the loop did not end";
  EXPECT_EQ(*code, GetParam().code);

  std::vector<host::RunEventKind> kinds;
  for (const auto& event : harness.run_events()) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<host::RunEventKind>{host::RunEventKind::Ready, host::RunEventKind::ExitRequested,
                                                    host::RunEventKind::Exit}));
  EXPECT_EQ(harness.run_events().back().exit_code, GetParam().code);

  // The loop is gone: a task is refused and destroyed unrun, and waiting callers are released.
  auto ran = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = ran;
  EXPECT_FALSE(harness.backend().post_to_main([ran] { *ran = true; }));
  EXPECT_TRUE(alive.lock() != nullptr);
  ran.reset();
  EXPECT_TRUE(alive.expired()) << "the refused task was kept";
  std::thread([&] {
    EXPECT_FALSE(harness.app().get_window("main")->show());
    EXPECT_FALSE(harness.app().run_on_main_sync([] {}));
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitTest,
                         testing::Values(ExitCase{"sigterm", [](host::App&) { ::kill(::getpid(), SIGTERM); }, 0},
                                         ExitCase{"exit_request_from_a_worker",
                                                  [](host::App& app) {
                                                    std::thread([&app] { EXPECT_TRUE(app.request_exit(5)); }).join();
                                                  },
                                                  5}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gtk_test
