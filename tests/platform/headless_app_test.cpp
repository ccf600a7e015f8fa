// The headless window shell: its UI thread, managed state, window "main", dialogs and opener.
#include "platform/headless/headless_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The resource folder "/opt/app" is what resource_dir reports in the window test below.
std::shared_ptr<HeadlessApp> make_app() { return std::make_shared<HeadlessApp>(HeadlessApp::Options{"/opt/app", {}}); }

// From outside, a task is queued; from the UI thread, a nested call runs inline before returning.
// So the order is 1, 2, 3 from the first task, then 4 from the second.
TEST(HeadlessApp, RunOnUiThreadQueuesFromOutsideAndRunsAtOnceInside) {
  auto app = make_app();
  EXPECT_FALSE(app->on_ui_thread());

  std::vector<int> order;
  // Tasks run in order on one thread, so once the last task fulfils this promise every push to
  // order has happened and the vector may be read here.
  std::promise<void> done;
  ASSERT_TRUE(app->run_on_ui_thread([&] {
    EXPECT_TRUE(app->on_ui_thread());
    order.push_back(1);
    // Already on the UI thread: runs before this call returns, not after this task.
    EXPECT_TRUE(app->run_on_ui_thread([&] { order.push_back(2); }));
    order.push_back(3);
  }));
  ASSERT_TRUE(app->run_on_ui_thread([&] {
    order.push_back(4);
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// stop lets a task already queued finish, even one sleeping 20 ms, before it returns; after that,
// posting gives an error and no thread counts as the UI thread.
TEST(HeadlessApp, RunOnUiThreadFailsOnceTheLoopHasEnded) {
  auto app = make_app();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(app->run_on_ui_thread([&] {
    std::this_thread::sleep_for(20ms);
    ran = true;
  }));
  app->stop();
  EXPECT_TRUE(ran) << "what was queued before the end still runs";
  auto late = app->run_on_ui_thread([] {});
  EXPECT_FALSE(late.has_value());
  EXPECT_FALSE(app->on_ui_thread());
}

// Memory for one object that, when given back, is filled with zeros instead of freed, so
// that whatever writes to it afterwards shows.
struct Arena {
  // 64 KiB is room for the one allocation allocate_shared makes, holding the control block and the
  // HeadlessApp together.
  static constexpr std::size_t kSize = 64 * 1024;
  std::unique_ptr<std::byte[]> bytes = std::make_unique<std::byte[]>(kSize);
  std::atomic<bool> returned{false};

  // True only after deallocation and while every byte is still zero, so any write to the freed app
  // shows as a non-zero byte.
  bool untouched_since_returned() const {
    return returned && std::all_of(bytes.get(), bytes.get() + kSize, [](std::byte b) { return b == std::byte{0}; });
  }
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(Arena* a) : arena(a) {}
  // allocate_shared rebinds the allocator to its own control-block type, which needs this
  // converting constructor.
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}
  T* allocate(std::size_t n) {
    // Every allocation hands out the whole arena; a request larger than it throws bad_alloc rather
    // than overrun.
    if (n * sizeof(T) > Arena::kSize) throw std::bad_alloc();
    return reinterpret_cast<T*>(arena->bytes.get());
  }
  void deallocate(T*, std::size_t) {
    // Zero-fills instead of freeing, so the memory stays readable for the check.
    std::memset(arena->bytes.get(), 0, Arena::kSize);
    arena->returned = true;
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
  Arena* arena;
};

// Sets `ended` once the calling thread has finished, after everything its function did.
void on_thread_end(std::shared_ptr<std::promise<void>> ended) {
  // A thread_local's destructor runs as its thread exits, after the thread's function has
  // returned, so setting the promise there marks the UI thread as wholly finished.
  struct Sentinel {
    std::shared_ptr<std::promise<void>> ended;
    ~Sentinel() {
      if (ended) ended->set_value();
    }
  };
  thread_local Sentinel sentinel;
  // Each call replaces the promise held for this thread; only the last one set before exit is
  // fulfilled.
  sentinel.ended = std::move(ended);
}

// Two cases: the task moves the last owner out of holder into a local of its own stack, or the
// last owner is a copy in the task's captures and goes when the task is destroyed. Either way the
// app ends from its own UI thread.
TEST(HeadlessApp, ATaskDroppingTheLastOwnerLeavesTheUiThreadNothingOfTheAppToTouch) {
  enum class LastOwner { in_the_task, in_its_captures };
  for (LastOwner last_owner : {LastOwner::in_the_task, LastOwner::in_its_captures}) {
    const char* name = last_owner == LastOwner::in_the_task ? "in the task" : "in its captures";
    auto arena = std::make_unique<Arena>();
    auto app = std::allocate_shared<HeadlessApp>(ArenaAllocator<HeadlessApp>(arena.get()), HeadlessApp::Options{});
    auto holder = std::make_shared<std::shared_ptr<HeadlessApp>>();
    auto gate = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    auto queued_behind_ran = std::make_shared<std::atomic<bool>>(false);
    // captured owns the app only in the second case and holder only in the first, so the test's
    // reset below leaves exactly one owner on the UI side.
    auto captured = last_owner == LastOwner::in_its_captures ? app : nullptr;
    if (last_owner == LastOwner::in_the_task) *holder = app;

    ASSERT_TRUE(app->run_on_ui_thread([holder, captured, opened = gate->get_future().share(), ended] {
      on_thread_end(ended);
      // The gate holds the task until the test has dropped its own references, so the task's owner
      // is then the last.
      opened.wait();
      auto last = std::move(*holder);  // in_the_task: the app goes with this task's stack
    }));
    // Queued behind the task that drops the app, this must still run before the thread ends.
    ASSERT_TRUE(app->run_on_ui_thread([queued_behind_ran] { *queued_behind_ran = true; }));
    app.reset();
    captured.reset();
    // Both resets come before the gate opens; opening it first could let the test's reference, not
    // the task's, be the last.
    gate->set_value();

    if (ended->get_future().wait_for(test::kWaitLimit) != std::future_status::ready) {
      (void)arena.release();  // the UI thread still uses it: never freed
      ADD_FAILURE() << name << ": the UI thread never ended";
      continue;
    }
    // Once the thread has ended, the arena must have been given back and still be all zeros.
    EXPECT_TRUE(arena->untouched_since_returned()) << name << ": the UI thread wrote to the app after it was gone";
    EXPECT_TRUE(*queued_behind_ran) << name << ": what was queued still runs";
  }
}

// manage accepts the first object of a type and refuses later ones; state gives null for a type
// never registered.
TEST(HeadlessApp, ManagedStateKeepsOneInstancePerType) {
  struct Thing {
    int value;
  };
  struct Other {};
  auto app = make_app();
  EXPECT_EQ(app->state<Thing>(), nullptr);
  auto first = std::make_shared<Thing>(Thing{1});
  EXPECT_TRUE(app->manage(first));
  EXPECT_FALSE(app->manage(std::make_shared<Thing>(Thing{2}))) << "a registered object is never replaced";
  EXPECT_EQ(app->state<Thing>(), first);
  EXPECT_EQ(app->state<Other>(), nullptr);
}

// Window lookup is case-sensitive and only "main" exists; it starts hidden, and each show and
// focus is counted.
TEST(HeadlessApp, WindowMainStartsHiddenAndRecordsShowAndFocus) {
  auto app = make_app();
  EXPECT_EQ(app->window("Main"), nullptr);
  EXPECT_EQ(app->window("settings"), nullptr);
  auto main = app->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(app->main_window().visible());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  EXPECT_TRUE(app->main_window().visible());
  EXPECT_EQ(app->main_window().shows(), 1);
  EXPECT_EQ(app->main_window().focuses(), 1);
  EXPECT_EQ(app->resource_dir().value(), "/opt/app");
}

// Answers queue per dialog kind and are checked against it: open_files needs a list, confirm a
// boolean, and message takes none. With nothing queued a dialog answers cancelled, and confirm
// false, as at 792 and 798.
TEST(HeadlessApp, ScriptedDialogsAnswerPerKindInOrderAndCancelWhenUnscripted) {
  auto app = make_app();
  auto& dialogs = app->scripted_dialogs();
  ASSERT_TRUE(dialogs.script(DialogKind::save_file, "/tmp/a.md"));
  ASSERT_TRUE(dialogs.script(DialogKind::save_file, nullptr));
  ASSERT_TRUE(dialogs.script(DialogKind::open_files, Json::array({"/x/1.txt", "/x/2.pdf"})));
  ASSERT_TRUE(dialogs.script(DialogKind::confirm, true));
  EXPECT_FALSE(dialogs.script(DialogKind::open_files, "/x/1.txt")) << "open_files takes a list";
  EXPECT_FALSE(dialogs.script(DialogKind::confirm, "yes"));
  EXPECT_FALSE(dialogs.script(DialogKind::message, nullptr));

  Dialogs& shell = app->dialogs();
  EXPECT_EQ(shell.save_file({"", {}, "a.md"}).value(), std::optional<std::filesystem::path>("/tmp/a.md"));
  EXPECT_EQ(shell.save_file({}).value(), std::nullopt);
  EXPECT_EQ(shell.save_file({}).value(), std::nullopt) << "nothing queued: cancelled";
  EXPECT_EQ(shell.pick_folder({"Pick", {}, ""}).value(), std::nullopt);
  auto files = shell.open_files({"", {{"本机资料", {"txt", "pdf"}}}, ""}).value();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{"/x/1.txt", "/x/2.pdf"}));
  EXPECT_TRUE(shell.confirm({"t", "sure?"}).value());
  EXPECT_FALSE(shell.confirm({"t", "again?"}).value());

  Json shown = dialogs.shown();
  // Every dialog call is recorded, scripted or not: three saves, one folder pick, one open and two
  // confirms make seven, the open at index 4.
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[0]["kind"], "save_file");
  EXPECT_EQ(shown[0]["proposedName"], "a.md");
  EXPECT_EQ(shown[3]["title"], "Pick");
  // Filters are recorded as name and extensions, with the keys in sorted order.
  EXPECT_EQ(shown[4]["filters"], Json::parse(R"([{"extensions":["txt","pdf"],"name":"本机资料"}])"));
}

TEST(HeadlessApp, OpenerRecordsWhatItOpensAndFailsOnRequest) {
  auto app = make_app();
  ASSERT_TRUE(app->opener().open_url("https://example.com/terms"));
  // fail_with makes every later open fail with that text until it is cleared with nullopt; a
  // failed open is not recorded, so opened lists only the two that succeeded.
  app->recording_opener().fail_with("no browser");
  auto refused = app->opener().open_path("/tmp/x.docx");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no browser");
  app->recording_opener().fail_with(std::nullopt);
  ASSERT_TRUE(app->opener().open_path("/tmp/y.docx"));
  EXPECT_EQ(app->recording_opener().opened(), Json::parse(R"([{"kind":"url","target":"https://example.com/terms"},
                                                              {"kind":"path","target":"/tmp/y.docx"}])"));
}

}  // namespace
}  // namespace quarvel
