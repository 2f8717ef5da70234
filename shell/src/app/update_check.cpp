#include "app/update_check.hpp"

#include <malloc.h>

#include <memory>
#include <string>
#include <utility>

#include "host/bundle/restart.hpp"
#include "util/log.hpp"

namespace app {

void run_update_task(host::App& app, const UpdateTaskIo& io) {
  // Error texts carry what a server or a package chose to put in them (manifest keys, entry
  // names); escaped here, where every line is made, none of them can split or forge a line.
  auto log = [&io](const std::string& text) { io.write_line("[updater] " + util::escape_control_characters(text)); };
  if (io.slot && !io.slot->try_take()) return log("check failed: " + std::string(kCheckAlreadyRunning));
  struct Release {
    UpdateTaskSlot* slot;
    ~Release() {
      if (slot) slot->release();
    }
  } release{io.slot};

  auto updater = io.create_updater(app);
  if (!updater) return log("init failed: " + updater.error());

  auto checked = updater->check();
  if (!checked) return log("check failed: " + checked.error());
  if (!checked.value()) return log("up to date");
  const host::updater::UpdateRecord& update = *checked.value();
  log("update available: " + update.current_version + " -> " + update.version);
  if (io.version_that_did_not_start == update.version)
    return log("install failed: version " + update.version +
               " was installed before and its program ended before it took over; the previous version was put "
               "back and runs until the next launch");

  auto installed = updater->download_and_install(
      update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return log("install failed: " + installed.error());
  log("installed " + update.version + "; restarting");
  // The old bundle stays aside until the new program has started: one that cannot start must not
  // leave the next launch without a program.
  auto previous = std::make_shared<host::updater::PreviousBundle>(std::move(installed).value());
  host::RestartHooks hooks;
  hooks.started = [previous] { previous->discard(); };
  hooks.failed = [previous] { return previous->put_back(); };
  hooks.version = update.version;
  if (auto restarted = io.restart(app, hooks); !restarted) {
    std::string error = restarted.error();
    if (auto undone = previous->put_back(); !undone) error += "; " + undone.error();
    log("restart failed: " + error);
  }
}

void check_for_updates(host::AppHandle app) {
  UpdateTaskIo io;
  io.create_updater = [](host::App& a) { return host::updater::Updater::create(a); };
  io.write_line = util::write_log_line;
  io.restart = [](host::App& a, host::RestartHooks hooks) -> host::Result<void> { return a.restart(std::move(hooks)); };
  static UpdateTaskSlot slot;
  io.slot = &slot;
  io.version_that_did_not_start = host::update_that_did_not_start();
  run_update_task(*app, io);
  // The check's TLS state, certificate store and answers are freed by now, but the allocator
  // keeps their pages (and what start-up left free) dirty for the life of the process. An app
  // that idles for days hands them back.
  malloc_trim(0);
}

}  // namespace app
