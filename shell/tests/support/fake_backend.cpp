/*
 * Implements a fake host backend whose "main thread" is a real worker thread. Tasks posted from
 * any thread queue in FIFO order and run there one at a time, and on_main blocks its caller until
 * its task has run. Windows and menu items record calls under their own mutexes, so tests can read
 * counts from any thread. All menu builders draw on one shared failure budget. run_loop blocks
 * until quit_loop supplies an exit code.
 */
#include "support/fake_backend.hpp"

#include <algorithm>

#include "context/page_grant.hpp"

namespace test_support {

// ---- FakeWindow ---------------------------------------------------------------------------

host::Result<void> FakeWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  ++shows_;
  return {};
}

host::Result<void> FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}

host::Result<void> FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  ++focuses_;
  return {};
}

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void FakeWindow::on_window_event(std::function<void(host::WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

// The handlers are copied under the lock and run after it is released, so a handler can call back
// into this window (hide, on_window_event) without deadlocking on the non-recursive mutex.
bool FakeWindow::send_close_request() {
  bool prevented = false;
  // The cast relies on the window having been made by a FakeBackend, as add_window does. on_main
  // blocks until the handlers finish, so prevented is read only after they set it.
  static_cast<FakeBackend&>(backend_).on_main([&] {
    std::vector<std::function<void(host::WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    host::WindowEvent event(host::WindowEventKind::CloseRequested);
    for (auto& h : handlers) h(event);
    // The window hides only if no handler prevented the close; if one of two handlers prevents it,
    // the window stays visible and true is returned.
    prevented = event.close_prevented();
    if (!prevented) {
      std::lock_guard lock(mutex_);
      visible_ = false;
    }
  });
  return prevented;
}

int FakeWindow::show_count() const {
  std::lock_guard lock(mutex_);
  return shows_;
}

int FakeWindow::focus_count() const {
  std::lock_guard lock(mutex_);
  return focuses_;
}

std::size_t FakeWindow::handler_count() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

// ---- FakeMenuItem -------------------------------------------------------------------------

FakeMenuItem::FakeMenuItem(host::Backend& backend, Kind kind, std::string id, std::string text, bool enabled,
                           bool checked, std::vector<host::MenuItemPtr> children)
    : backend_(backend),
      kind_(kind),
      id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      checked_(checked),
      children_(std::move(children)) {}

std::string FakeMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

host::Result<void> FakeMenuItem::set_text(const std::string& text) {
  // The thread is checked before the lock is taken. all_on_main_ starts true; once a change comes
  // from another thread, it stays false for the rest of the item's life.
  bool on_main = backend_.is_main_thread();
  std::lock_guard lock(mutex_);
  text_ = text;
  ++changes_;
  all_on_main_ = all_on_main_ && on_main;
  return {};
}

bool FakeMenuItem::is_checked() const {
  std::lock_guard lock(mutex_);
  return checked_;
}

host::Result<void> FakeMenuItem::set_checked(bool checked) {
  bool on_main = backend_.is_main_thread();
  std::lock_guard lock(mutex_);
  checked_ = checked;
  ++changes_;
  all_on_main_ = all_on_main_ && on_main;
  return {};
}

int FakeMenuItem::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool FakeMenuItem::all_changes_on_main() const {
  std::lock_guard lock(mutex_);
  return all_on_main_;
}

// ---- FakeBackend --------------------------------------------------------------------------

FakeBackend::FakeBackend() {
  // The constructor waits until the loop thread has published its id, so is_main_thread answers
  // correctly before add_window or any caller runs.
  main_ = std::thread([this] { main_loop(); });
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return main_id_ != std::thread::id(); });
  }
  add_window("main");
}

// The loop returns only once the queue is empty, so tasks queued before this point still run.
// post_to_main refuses new tasks from here on. join then waits for the drain.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
}

// Tasks run outside the lock, so a task can post further tasks or call any backend method that
// takes mutex_.
void FakeBackend::main_loop() {
  {
    std::lock_guard lock(mutex_);
    main_id_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The queue can be empty here only when stopping_ is set, so this is the single exit path.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

host::Result<void> FakeBackend::init(host::App&, const context::AppContext&) { return {}; }

// ready runs on the main thread before the caller starts waiting. The caller then sleeps on
// quit_cv_ until quit_loop sets a code; a code set earlier returns at once.
int FakeBackend::run_loop(const std::function<void()>& ready) {
  on_main(ready);
  std::unique_lock lock(mutex_);
  quit_cv_.wait(lock, [this] { return quit_code_.has_value(); });
  return *quit_code_;
}

void FakeBackend::quit_loop(int code) {
  {
    std::lock_guard lock(mutex_);
    quit_code_ = code;
  }
  quit_cv_.notify_all();
}

// Records the queue's high-water mark on each push. For example, three posts made before the loop
// takes any give 3.
bool FakeBackend::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    most_tasks_waiting_ = std::max(most_tasks_waiting_, tasks_.size());
  }
  cv_.notify_all();
  return true;
}

std::size_t FakeBackend::most_tasks_waiting() const {
  std::lock_guard lock(mutex_);
  return most_tasks_waiting_;
}

bool FakeBackend::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

// On the main thread the task runs inline, because queuing it there and waiting would block the
// only thread that could run it.
void FakeBackend::on_main(const std::function<void()>& task) {
  if (is_main_thread()) {
    task();
    return;
  }
  // The flag and condition variable live in this stack frame, which the caller does not leave
  // until the posted task has set done.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  post_to_main([&] {
    task();
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

// An unknown label gives null. The std::less<> comparator lets a string_view look up std::string
// keys without building a string.
std::shared_ptr<host::Window> FakeBackend::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeBackend::add_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Reusing an existing label replaces its window with a fresh hidden one; counts and handlers
  // recorded on the old object stay only with its remaining holders.
  windows_[label] = std::make_shared<FakeWindow>(*this, label);
}

void FakeBackend::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::shared_ptr<FakeWindow> FakeBackend::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// builds_allowed_ is a budget. -1 means unlimited, 0 fails every call, and N lets N calls succeed
// and then fails the rest. For example, fail_menu_builds_after(2) passes two builds of any kind
// and fails the third.
host::Result<void> FakeBackend::count_build() {
  std::lock_guard lock(mutex_);
  if (builds_allowed_ == 0) return util::fail("menu toolkit failure");
  if (builds_allowed_ > 0) --builds_allowed_;
  return {};
}

void FakeBackend::fail_menu_builds_after(int successful_calls) {
  std::lock_guard lock(mutex_);
  builds_allowed_ = successful_calls;
}

host::Result<host::MenuItemPtr> FakeBackend::new_item(const std::string& id, const std::string& text, bool enabled) {
  if (auto r = count_build(); !r) return util::fail(r.error());
  return host::MenuItemPtr(std::make_shared<FakeMenuItem>(*this, host::MenuItem::Kind::Item, id, text, enabled, false));
}

host::Result<host::MenuItemPtr> FakeBackend::new_check_item(const std::string& id, const std::string& text,
                                                            bool enabled, bool checked) {
  if (auto r = count_build(); !r) return util::fail(r.error());
  return host::MenuItemPtr(
      std::make_shared<FakeMenuItem>(*this, host::MenuItem::Kind::Check, id, text, enabled, checked));
}

host::Result<host::MenuItemPtr> FakeBackend::new_separator() {
  if (auto r = count_build(); !r) return util::fail(r.error());
  return host::MenuItemPtr(std::make_shared<FakeMenuItem>(*this, host::MenuItem::Kind::Separator, "", "", true, false));
}

host::Result<host::MenuItemPtr> FakeBackend::new_submenu(const std::string& text, bool enabled,
                                                         const std::vector<host::MenuItemPtr>& items) {
  if (auto r = count_build(); !r) return util::fail(r.error());
  // Every submenu gets the same id, submenu-1, whatever its text.
  return host::MenuItemPtr(
      std::make_shared<FakeMenuItem>(*this, host::MenuItem::Kind::Submenu, "submenu-1", text, enabled, false, items));
}

host::Result<host::MenuPtr> FakeBackend::new_menu(const std::vector<host::MenuItemPtr>& items) {
  if (auto r = count_build(); !r) return util::fail(r.error());
  return host::MenuPtr(std::make_shared<FakeMenu>(items));
}

host::Result<host::Image> FakeBackend::image_from_png(std::span<const std::uint8_t> png) {
  // Only the standard 8-byte PNG signature is checked. Anything after it is accepted, and a fixed
  // 44x44 image with empty data is returned.
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()))
    return util::fail("not a PNG image");
  return host::Image{{}, 44, 44};
}

host::Result<std::shared_ptr<host::TrayIcon>> FakeBackend::new_tray_icon(host::TrayIconSpec spec) {
  // tray() keeps only the most recently made tray, and tray creation does not draw on the menu
  // build budget.
  auto tray = std::make_shared<FakeTray>(std::move(spec));
  std::lock_guard lock(mutex_);
  tray_ = tray;
  return std::shared_ptr<host::TrayIcon>(tray);
}

host::Result<void> FakeBackend::set_accessory_policy() {
  std::lock_guard lock(mutex_);
  accessory_ = true;
  return {};
}

// Events are logged in call order, with their payloads kept as raw JSON text.
host::Result<void> FakeBackend::emit_to_pages(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  emitted_.emplace_back(event, payload_json);
  return {};
}

bool FakeBackend::handle_builtin_command(host::Invocation& invocation, std::string_view plugin,
                                         std::string_view command) {
  // Event listen and unlisten are resolved with JSON null; every other command returns false
  // without touching the invocation.
  if (plugin == "event" && (command == "listen" || command == "unlisten")) {
    invocation.resolve("null");
    return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> FakeBackend::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::shared_ptr<FakeTray> FakeBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

bool FakeBackend::accessory_policy() const {
  std::lock_guard lock(mutex_);
  return accessory_;
}

std::optional<int> FakeBackend::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

// ---- helpers ------------------------------------------------------------------------------

context::AppContext test_context() {
  context::AppContext ctx;
  ctx.config.product_name = "Corvella Quillet";
  ctx.config.version = "0.2.0";
  ctx.config.identifier = "com.corvella.quillet.test";
  // Uses the process-wide grant from page_grant rather than a copy.
  ctx.grant = &context::page_grant();
  return ctx;
}

FakeApp make_fake_app(host::Builder builder) {
  // The raw pointer is taken before ownership moves into the builder; it stays valid as long as
  // the built app keeps the backend.
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* raw = backend.get();
  auto built = builder.build(test_context(), std::move(backend));
  // A failed build throws with its error text prefixed, so callers need no result handling.
  if (!built) throw std::runtime_error("fake app: " + built.error());
  return FakeApp{built.value(), raw};
}

}  // namespace test_support
