/*
 * Assembles and runs the desktop application. One Shared state is created and handed to the host
 * as managed state, to the set-up hook and to the run-event handler. The application context is
 * built first on a thread of its own with an 8 MiB stack, and that thread is joined before the
 * builder uses the context. A failed build ends the process through host::fatal; otherwise run
 * enters the host's event loop.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <optional>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "app/shared.hpp"
#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/build_config.hpp"
#include "host/host.hpp"
#include "host/instance/single_instance.hpp"
#include "host/login/launch_at_login.hpp"
#include "host/updater/updater.hpp"

namespace app {
namespace {

struct ContextJob {
  std::unique_ptr<context::AssetSource> assets;
  std::optional<context::AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // The creating thread reads the emplaced context only after the join.
  job->context.emplace(context::create_app_context(std::move(job->assets)));
  return nullptr;
}

// The context is built on a thread of its own with a generous stack, as deep record
// construction may need more than the main thread's remaining stack.
context::AppContext create_context_on_large_stack() {
  ContextJob job{context::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so only rc is checked.
  if (rc != 0) host::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void program_entry() { run(); }

void run() {
  auto shared = std::make_shared<Shared>();

  host::Builder builder;
  builder.plugin(std::make_unique<host::SingleInstancePlugin>(on_second_instance))
      .plugin(std::make_unique<host::LaunchAtLoginPlugin>())
      .plugin(std::make_unique<host::updater::UpdaterPlugin>())
      .manage<Shared>(shared)
      .invoke_handler(dispatch_command)
      .setup([hook_ref = std::optional<SharedRef>(shared)](host::App& app) mutable -> util::Result<void> {
        // The hook's reference is released when set-up returns, on every path.
        SharedRef ref = std::move(*hook_ref);
        hook_ref.reset();
        return app_setup(std::move(ref), app);
      });

  auto built = builder.build(create_context_on_large_stack(), host::make_default_backend());
  if (!built) host::fatal(std::string("error while building the ") + build_config::kProductName + ": " + built.error());

  // The handler's capture keeps Shared alive for as long as the loop runs, apart from the host's
  // managed reference.
  built.value()->run([shared](host::App& app, const host::RunEvent& event) { on_run_event(*shared, app, event); });
}

}  // namespace app
