/*
 * Runs one GTK and WebKit application per PageHarness on a single GUI thread shared by the test
 * program, and lets test threads drive it. The constructor queues one job that builds the app,
 * runs its event loop, and after exit waits for the destructor's release before freeing the app on
 * that same thread. The flags ready_, loads_, finished_, released_ and destroyed_ pass between the
 * two sides under mutex_ and changed_. Scripts and loads are posted to the main loop, and their
 * results come back through a promise or the load counter, so every blocking call has a timeout.
 */
#include "gtk/page_harness.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "gtk/memory_assets.hpp"

namespace gtk_test {

namespace {

// The one thread that touches GTK and WebKit in this test program. Jobs run one after another.
class GuiThread {
 public:
  // This is a function-local static: the thread starts on first use and is joined when static
  // objects are destroyed at program exit.
  static GuiThread& instance() {
    static GuiThread thread;
    return thread;
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  ~GuiThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  GuiThread() : thread_([this] { serve(); }) {}
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The thread wakes for a job or for stop; jobs still queued after stopping_ is set are
        // still run, and the loop returns only once the queue is empty.
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs outside the lock, so it may submit further jobs without deadlocking.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Only WEBKIT_LOAD_FINISHED counts, so each completed load raises loads_ exactly once through the
// shared counter function.
void count_load(WebKitWebView*, WebKitLoadEvent event, gpointer counter) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<std::function<void()>*>(counter)->operator()();
}

// The answer of one script run, handed from the GUI thread to the waiting test.
struct ScriptAnswer {
  std::promise<std::string> promise;
};

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the heap shared_ptr that run_js passed as user data, so the ScriptAnswer
  // stays alive until here even if the waiting test has already timed out.
  std::unique_ptr<std::shared_ptr<ScriptAnswer>> answer(static_cast<std::shared_ptr<ScriptAnswer>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A failed call still fulfils the promise, in the same {ok:false, error} shape, so the waiting
  // test never hangs on a script error.
  if (!value) {
    util::Json failed = {{"ok", false}, {"error", std::string("script failed: ") + (error ? error->message : "")}};
    if (error) g_error_free(error);
    (*answer)->promise.set_value(util::to_compact_json(failed));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  (*answer)->promise.set_value(json ? json : R"({"ok":false,"error":"no JSON answer"})");
  g_free(json);
  g_object_unref(value);
}

}  // namespace

PageHarness::PageHarness(HarnessOptions options) {
  // The counter is held by shared_ptr, so the raw pointer given to GTK stays valid until the GUI
  // job disconnects it.
  auto load_counter = std::make_shared<std::function<void()>>([this] {
    std::lock_guard lock(mutex_);
    ++loads_;
    changed_.notify_all();
  });
  // Building, running and destroying the app all happen in this one job, so the GTK objects never
  // leave the GUI thread.
  GuiThread::instance().submit([this, options = std::move(options), load_counter]() mutable {
    context::AppContext context =
        context::create_app_context(std::make_unique<MemoryAssets>(std::move(options.assets)));
    if (options.adjust_context) options.adjust_context(context);
    host::Builder builder;
    if (options.command_handler) builder.invoke_handler(options.command_handler);
    if (options.configure) options.configure(builder);
    auto backend = std::make_unique<host::gtk::GtkBackend>();
    auto* backend_ptr = backend.get();
    auto built = builder.build(std::move(context), std::move(backend));
    if (!built) {
      std::lock_guard lock(mutex_);
      start_error_ = "build failed: " + built.error();
      // A build failure sets both finished_ and destroyed_, so the constructor stops waiting and
      // the destructor has no release to wait for.
      finished_ = destroyed_ = true;
      changed_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      app_ = built.value();
      backend_ = backend_ptr;
    }
    // This call blocks for the app's whole life; the load hook is attached at Ready, when the main
    // window exists.
    int code = app_->run_until_exit([this, load_counter](host::App&, const host::RunEvent& event) {
      if (event.kind == host::RunEventKind::Ready)
        g_signal_connect(backend_->host_window("main")->webview(), "load-changed", G_CALLBACK(&count_load),
                         load_counter.get());
      record(event);
    });
    std::unique_lock lock(mutex_);
    exit_code_ = code;
    finished_ = true;
    changed_.notify_all();
    // The app is kept until the destructor sets released_, so it is only freed once the harness
    // itself is going away.
    changed_.wait(lock, [this] { return released_; });
    auto app = std::move(app_);
    lock.unlock();
    // The counter is disconnected before the app is freed, so no later load event can reach it.
    if (auto window = backend_->host_window("main"))
      g_signal_handlers_disconnect_by_data(window->webview(), load_counter.get());
    app.reset();  // the windows and the web context go with the backend, on this thread
    lock.lock();
    destroyed_ = true;
    changed_.notify_all();
  });

  std::unique_lock lock(mutex_);
  // Start-up succeeds once Ready has been seen and the first page has finished loading; if the
  // loop ends first, finished_ ends the wait early.
  bool started = changed_.wait_for(lock, 30s, [this] { return (ready_ && loads_ >= 1) || finished_; });
  if (start_error_.empty() && !started) start_error_ = "the page did not load in time";
  // Finishing with no build error means the loop exited before the page was usable.
  if (start_error_.empty() && finished_) start_error_ = "the event loop ended during start-up";
}

PageHarness::~PageHarness() {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = !finished_ && app_;
  }
  // The app is asked to exit and given up to 10 seconds; the wait for destroyed_ below then blocks
  // until the GUI job has freed the app.
  if (running) {
    (void)app_->request_exit(0);
    wait_for_exit(10s);
  }
  std::unique_lock lock(mutex_);
  // Once released_ is set, the GUI job tears down; this destructor returns only after destroyed_,
  // so no GUI-thread code can touch this object afterwards.
  released_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return destroyed_; });
}

void PageHarness::record(const host::RunEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  if (event.kind == host::RunEventKind::Ready) ready_ = true;
  changed_.notify_all();
}

host::gtk::HostWindow& PageHarness::main_window() { return *backend_->host_window("main"); }

std::vector<host::RunEvent> PageHarness::run_events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> PageHarness::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return finished_; });
  return exit_code_;
}

void PageHarness::on_main(const std::function<void()>& task) {
  // The ASSERT returns from on_main only, not from the calling test, which goes on after the
  // failure is recorded.
  ASSERT_TRUE(app_->run_on_main_sync(task)) << "the event loop is not running";
}

PageValue PageHarness::run_js(const std::string& body, std::chrono::milliseconds timeout) {
  // The body is wrapped in an async function so it may await and return; every outcome becomes
  // {ok, value} or {ok, error}, with undefined mapped to null. For example, the body "return 1 +
  // 1;" yields {"ok":true,"value":2}.
  std::string wrapped = "try { const value = await (async () => {\n" + body +
                        "\n})(); return { ok: true, value: value === undefined ? null : value }; }"
                        " catch (e) { return { ok: false, error: e instanceof Error ? String(e) : e }; }";
  auto answer = std::make_shared<ScriptAnswer>();
  auto text = answer->promise.get_future();
  // The extra heap shared_ptr belongs to script_done, which frees it.
  bool posted = backend_->post_to_main([this, wrapped, answer] {
    webkit_web_view_call_async_javascript_function(main_window().webview(), wrapped.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &script_done,
                                                   new std::shared_ptr<ScriptAnswer>(answer));
  });
  if (!posted) return {{"ok", false}, {"error", "the event loop is not running"}};
  // After a timeout the script may still finish; its answer then lands on a promise nobody reads.
  if (text.wait_for(timeout) != std::future_status::ready) return {{"ok", false}, {"error", "timeout"}};
  // Parsing without exceptions means text that is not JSON comes back as a discarded value.
  PageValue parsed = PageValue::parse(text.get(), nullptr, false);
  if (parsed.is_discarded()) return {{"ok", false}, {"error", "the answer is not JSON"}};
  return parsed;
}

PageValue PageHarness::value_of(const std::string& body) {
  PageValue result = run_js(body);
  // A failed script is recorded as a non-fatal failure, and the caller then gets a null value.
  EXPECT_EQ(result.value("ok", false), true) << "script failed: " << result.dump() << "\n" << body;
  return result.contains("value") ? result["value"] : PageValue();
}

bool PageHarness::wait_for_loads(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this, count] { return loads_ >= count; });
}

bool PageHarness::load_uri(const std::string& uri) {
  int before;
  {
    std::lock_guard lock(mutex_);
    // Loads are counted before the post, and the wait is for one more finished load than this.
    before = loads_;
  }
  if (!backend_->post_to_main([this, uri] { webkit_web_view_load_uri(main_window().webview(), uri.c_str()); }))
    return false;
  return wait_for_loads(before + 1, 10s);
}

bool PageHarness::load_html(const std::string& html, const std::string& base_uri) {
  int before;
  {
    std::lock_guard lock(mutex_);
    before = loads_;
  }
  // The window refuses to leave its own origin; a test that needs a foreign page in it holds back
  // every policy handler until that page has loaded.
  auto held = std::make_shared<std::vector<gulong>>();
  if (!backend_->post_to_main([this, html, base_uri, held] {
        WebKitWebView* view = main_window().webview();
        guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
        // Every decide-policy handler that is still unblocked is blocked and its id recorded,
        // until none is left, so no policy handler runs while this load is decided.
        while (gulong id = g_signal_handler_find(view, unblocked, signal, 0, nullptr, nullptr, nullptr)) {
          g_signal_handler_block(view, id);
          held->push_back(id);
        }
        webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
      }))
    return false;
  bool loaded = wait_for_loads(before + 1, 10s);
  // The handlers are unblocked whether or not the load finished in time.
  on_main([&] {
    for (gulong id : *held) g_signal_handler_unblock(main_window().webview(), id);
  });
  return loaded;
}

}  // namespace gtk_test
