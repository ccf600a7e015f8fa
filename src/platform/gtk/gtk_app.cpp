/*
 * Runs the GTK window shell. build claims the single instance, opens the display and prepares
 * dialogs and window state; run installs signal handlers, queues on_ready and enters the GTK loop.
 * on_ready creates the web view with its bridge, file drop and main window, restores the saved
 * geometry, runs the set-up hook and reports ready. Page messages arrive through receive: invoke
 * calls go to the invoke hook, and alert, confirm and open requests run on the blocking pool with
 * replies sent back through the bridge. Exit goes through end_process, which ends the process with
 * _Exit.
 */
#include "platform/gtk/gtk_app.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/task_pool.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/web_view.hpp"
#include "platform/gtk/window_icon.hpp"
#include "platform/link_rule.hpp"
#include "platform/resource_dir.hpp"

namespace quarvel {
namespace {

// Nothing thrown may cross into GLib.
template <class Fn>
void guarded(const char* what, Fn&& fn) {
  // Anything thrown, including values that are not std::exception, is caught and reported with the
  // given label.
  try {
    fn();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarvel: %s failed: %s\n", what, error.what());
  } catch (...) {
    std::fprintf(stderr, "quarvel: %s failed\n", what);
  }
}

// An unreadable current directory gives an empty string rather than failing start-up.
std::string working_dir() {
  std::error_code error;
  auto here = std::filesystem::current_path(error);
  return error ? std::string() : here.string();
}

}  // namespace

GtkApp::GtkApp(ShellHooks hooks) : hooks_(std::move(hooks)) {}

GtkApp::~GtkApp() = default;

// Returns handed_over when another instance holds the claim and has been given this start's
// arguments and directory, and running once the shell is ready for run.
Result<GtkApp::Built> GtkApp::build(ShellConfig config, int argc, char** argv) {
  config_ = std::move(config);

  // 1. Single instance, before the display: a later start only hands over.
  auto folder = single_instance_folder(config_.identifier);
  if (!folder) return fail(folder.error());
  // argv[0] is left out when present, so "quarvel a b" hands over {"a", "b"}; argc 0 hands over an
  // empty list.
  SecondStart notice{{argv + (argc > 0 ? 1 : 0), argv + argc}, working_dir()};
  auto claim = claim_single_instance(*folder, config_.identifier, notice);
  if (!claim) return fail(claim.error());
  // Returns before the display is opened, so a handed-over start never touches GTK.
  if (std::holds_alternative<HandedOver>(*claim)) return Built::handed_over;

  // Names the window class and the folders where the web view keeps its data.
  g_set_prgname("quarvel");
  g_set_application_name(config_.product_name.c_str());
  // GTK is not handed the arguments: the program reads none beyond its mode switch.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // A window without its icon still works: say so and go on.
  if (auto icon = set_default_window_icon(); !icon) std::fprintf(stderr, "quarvel: %s\n", icon.error().c_str());
  // The listener takes over the claim's server and calls the on_second_instance hook, when one is
  // set, for each later start.
  second_starts_ = std::make_unique<SecondStartListener>(
      std::move(std::get<std::unique_ptr<SingleInstanceServer>>(*claim)), [this](const SecondStart& start) {
        if (hooks_.on_second_instance) hooks_.on_second_instance(*this, start);
      });

  // 2. The updater has nothing to set up in the shell.
  probe_ = TestProbe::from_environment();
  // 3. Dialogs, 4. opener.
  native_dialogs_ = std::make_unique<GtkDialogs>(ui_, [this]() -> GtkWindow* {
    std::lock_guard lock(window_mutex_);
    return main_window_ ? main_window_->gtk_window() : nullptr;
  });
  // 5. Window state.
  auto state_file = window_state_path();
  if (!state_file) return fail(state_file.error());
  window_state_file_ = *state_file;
  saved_states_ = read_window_states(*state_file);
  return Built::running;
}

void GtkApp::run() {
  // Each signal asks for exit with code 0; the source stays installed, and request_exit ignores
  // repeats through exiting_.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer self) -> gboolean {
          guarded("exit", [self] { static_cast<GtkApp*>(self)->request_exit(0); });
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // At high priority, on_ready runs once the loop starts, ahead of default-priority sources.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer self) -> gboolean {
        guarded("start-up", [self] { static_cast<GtkApp*>(self)->on_ready(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  end_process(0);
}

void GtkApp::on_ready() {
  create_main_window();
  {
    std::lock_guard lock(window_mutex_);
    if (auto saved = saved_states_.find(config_.main_window.label); saved != saved_states_.end()) {
      main_window_->apply_saved_state(saved->second);
    }
  }
  if (hooks_.setup) {
    // Starts as a failure, so a hook that throws leaves set_up failed and the process ends with
    // code 101.
    Status set_up = fail("the set-up hook failed unexpectedly");
    guarded("the set-up hook", [&] { set_up = hooks_.setup(shared_from_this()); });
    if (!set_up) {
      std::fprintf(stderr, "Quarvel: the window shell could not be set up: the set-up hook failed: %s\n",
                   set_up.error().c_str());
      end_process(101);
    }
  }
  report(Json{{"ready", true}});
  if (hooks_.on_run_event) guarded("the ready event", [this] { hooks_.on_run_event(*this, RunEvent::ready); });
}

void GtkApp::create_main_window() {
  // The bridge is attached and main_window_ is published before load_start_page, so the script and
  // handler are in place for the first document.
  view_ = create_page_view(config_);
  bridge_ = std::make_unique<Bridge>(ui_, local_origin(config_.local_scheme),
                                     [this](BridgeMessage message, Caller caller, Reply reply) {
                                       receive(std::move(message), std::move(caller), std::move(reply));
                                     });
  bridge_->attach(view_);
  if (probe_) {
    probe_->attach(view_, [this](const std::string& event, const Json& payload) { (void)emit_to_main(event, payload); });
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
  file_drop_ = std::make_unique<FileDrop>(GTK_WIDGET(view_), [this](std::vector<std::string> paths, int x, int y) {
    (void)emit_to_main(kFileDropEvent, Json{{"paths", std::move(paths)}, {"position", {{"x", x}, {"y", y}}}});
  });

  auto window = std::make_shared<MainWindow>(ui_, config_.main_window, GTK_WIDGET(view_), [this] { request_exit(0); });
  if (probe_) window->set_observer([this](std::string_view action) { report(Json{{"window", action}}); });
  {
    std::lock_guard lock(window_mutex_);
    main_window_ = std::move(window);
  }
  load_start_page(view_, config_);
}

void GtkApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  guarded("a page load", [&] {
    auto* app = static_cast<GtkApp*>(self);
    // page_committed moves the bridge to a new generation, so sinks made for the old document
    // fail, and the old document's event subscriptions are dropped.
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the old one's channels and subscriptions end with it.
      app->bridge_->page_committed();
      app->listeners_.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      app->report(Json{{"load", "finished"}});
    }
  });
}

void GtkApp::receive(BridgeMessage message, Caller caller, Reply reply) {
  if (message.kind != BridgeMessageKind::invoke) {
    page_request(message, caller, std::move(reply));
    return;
  }
  if (!hooks_.invoke_handler) {
    reply.reject(Json("command " + message.command + " not found"));
    return;
  }
  // The invocation's sink is bound to the document shown now, so channel messages sent after
  // another page commits are refused.
  Invocation call{std::move(message.command), std::move(message.args), std::move(caller), shared_from_this(),
                  bridge_->channel_sink(), std::move(reply)};
  // The hook is handed shell_command, which answers the event listen and unlisten commands and
  // rejects any other as not found.
  hooks_.invoke_handler(std::move(call), [this](Invocation& shell_call) { shell_command(shell_call); });
}

void GtkApp::shell_command(Invocation& call) {
  if (call.command == kEventListenCommand) {
    // The id resolved here is what the page's listen keeps as eventId for the later unlisten.
    auto id = listeners_.listen(call.args);
    if (id) {
      call.reply.resolve(Json(*id));
    } else {
      call.reply.reject(Json(id.error()));
    }
    return;
  }
  if (call.command == kEventUnlistenCommand) {
    auto removed = listeners_.unlisten(call.args);
    if (removed) {
      call.reply.resolve(Json(nullptr));
    } else {
      call.reply.reject(Json(removed.error()));
    }
    return;
  }
  // Channel messages are pushed to the page; nothing waits to be fetched.
  call.reply.reject(Json("command " + call.command + " not found"));
}

void GtkApp::page_request(const BridgeMessage& message, const Caller& caller, Reply reply) {
  // Alert, confirm and open are answered only for the top frame while the view shows a
  // local-origin page.
  if (!caller.top_frame || !caller.local_origin) {
    reply.reject(Json(std::string(kRefusedOutsidePage)));
    return;
  }
  auto app = shared_from_this();
  const MessageBoxOptions box{config_.product_name, message.text};
  switch (message.kind) {
    case BridgeMessageKind::alert:
      // The page's alert does not wait for the box.
      blocking_pool().post([app, box] { (void)app->dialogs().message(box); });
      reply.resolve(Json(nullptr));
      return;
    case BridgeMessageKind::confirm:
      // The reply is copied into the task and answered on a pool thread; the bridge sends the
      // answer back on the UI thread.
      blocking_pool().post([app, box, reply] {
        auto answer = app->dialogs().confirm(box);
        if (answer) {
          reply.resolve(Json(*answer));
        } else {
          reply.reject(Json(answer.error()));
        }
      });
      return;
    case BridgeMessageKind::open:
      // The address is checked here as well as in the script before any handler is asked to open
      // it.
      if (!is_openable_link(message.text)) {
        reply.reject(Json("only http, https, mailto and tel addresses are opened"));
        return;
      }
      blocking_pool().post([app, url = message.text, reply] {
        auto opened = app->opener().open_url(url);
        if (opened) {
          reply.resolve(Json(nullptr));
        } else {
          reply.reject(Json(opened.error()));
        }
      });
      return;
    // Invoke messages were routed away in receive, so this case does nothing.
    case BridgeMessageKind::invoke:
      return;
  }
}

void GtkApp::request_exit(int code) {
  // exiting_ turns a second request, such as a signal arriving after the window closed, into a
  // no-op.
  if (exiting_) return;
  exiting_ = true;
  // Nothing vetoes the request: closing window "main" ends the application.
  if (hooks_.on_run_event) guarded("the exit request", [this] { hooks_.on_run_event(*this, RunEvent::exit_requested); });
  // The state is stored after the exit_requested hook and before the exit hook.
  save_window_state();
  if (hooks_.on_run_event) guarded("the exit steps", [this] { hooks_.on_run_event(*this, RunEvent::exit); });
  if (probe_) probe_->report_exit(code);
  end_process(code);
}

void GtkApp::save_window_state() {
  std::shared_ptr<MainWindow> window;
  {
    std::lock_guard lock(window_mutex_);
    window = main_window_;
  }
  if (!window || !window_state_file_) return;
  guarded("storing the window state", [&] {
    // The file is read again so entries for other labels are kept; only this window's entry is
    // replaced.
    WindowStates states = read_window_states(*window_state_file_);
    states[config_.main_window.label] = window->current_state();
    if (auto written = write_window_states(*window_state_file_, states); !written) {
      std::fprintf(stderr, "quarvel: cannot store the window state: %s\n", written.error().c_str());
    }
  });
}

void GtkApp::end_process(int code) {
  // _Exit runs no atexit handlers or static destructors and flushes nothing, so the queue is
  // closed and all stdio streams are flushed first.
  ui_.close();
  std::fflush(nullptr);
  // Tasks may still run on pool threads; they end with the process.
  std::_Exit(code);
}

void GtkApp::report(Json line) {
  if (probe_) probe_->report(std::move(line));
}

Status GtkApp::run_on_ui_thread(std::function<void()> fn) { return ui_.run(std::move(fn)); }

std::shared_ptr<WindowHandle> GtkApp::window(std::string_view label) {
  std::lock_guard lock(window_mutex_);
  // Only the main window exists; any other label gives null.
  if (main_window_ && label == main_window_->label()) return main_window_;
  return nullptr;
}

Status GtkApp::emit_to_main(std::string_view event, const Json& payload) {
  // The event is copied into a string because the caller's view may be gone by the time the task
  // runs on the UI thread.
  return ui_.run([this, event = std::string(event), payload] {
    if (!bridge_) return;
    // The sink is taken when the task runs, so delivery goes to the document shown at that moment.
    const ChannelSink sink = bridge_->channel_sink();
    for (const auto& delivery : listeners_.deliveries(event, payload)) {
      (void)sink(delivery.channel, write_json(delivery.message));
    }
  });
}

Opener& GtkApp::opener() {
  // A test probe stands in for the opener, and for the dialogs when it has any; otherwise the
  // native ones serve.
  if (probe_) return probe_->opener();
  return native_opener_;
}

Dialogs& GtkApp::dialogs() {
  if (probe_ && probe_->dialogs() != nullptr) return *probe_->dialogs();
  return *native_dialogs_;
}

Result<std::filesystem::path> GtkApp::resource_dir() const { return executable_dir(); }

}  // namespace quarvel
