#include "app/update_check.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace app {
namespace {

// One write per line, so that lines of tasks running at the same time never interleave.
void write_stderr_line(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void run_update_task(host::App& app, const UpdateTaskIo& io) {
  auto log = [&io](const std::string& text) { io.write_line("[updater] " + text + "\n"); };

  auto updater = io.create_updater(app);
  if (!updater) return log("init failed: " + updater.error());

  auto checked = updater->check();
  if (!checked) return log("check failed: " + checked.error());
  if (!checked.value()) return log("up to date");
  const host::updater::UpdateRecord& update = *checked.value();
  log("update available: " + update.current_version + " -> " + update.version);

  auto installed = updater->download_and_install(
      update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return log("install failed: " + installed.error());
  log("installed " + update.version + "; restarting");
  io.restart(app);
}

void check_for_updates(host::AppHandle app) {
  UpdateTaskIo io;
  io.create_updater = [](host::App& a) { return host::updater::Updater::create(a); };
  io.write_line = write_stderr_line;
  io.restart = [](host::App& a) { a.restart(); };
  run_update_task(*app, io);
}

}  // namespace app
