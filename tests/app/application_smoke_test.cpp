// The real application under a private X server: the page loads under its policy,
// commands round-trip through the bridge, everything but the page itself is refused,
// and a second start hands over to the running window.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app/app_launch.hpp"
#include "app/png_colours.hpp"
#include "main/frontend_files.hpp"
#include "platform/window_state.hpp"
#include "services/fake_services.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::Launch;

// The other origin of the test: the frame page, a fetch target and the frame's reports.
class LoopbackSite {
 public:
  LoopbackSite() {
    host_.server().Get("/frame.html", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test::read_file(test::app_fixture("frame.html")), "text/html");
    });
    host_.server().Get("/probe", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++probes_;
      response.set_content("reached", "text/plain");
    });
    host_.server().Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      frame_reports_.push_back(parse_json(request.body).value_or(Json(request.body)));
      response.set_content("ok", "text/plain");
    });
    started_ = host_.start();
  }

  bool started() const { return started_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(host_.port()); }
  int probes() {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  std::optional<Json> frame_report() {
    std::lock_guard lock(mutex_);
    if (frame_reports_.empty()) return std::nullopt;
    return frame_reports_.front();
  }

 private:
  fake::ServiceHost host_;
  bool started_ = false;
  std::mutex mutex_;
  int probes_ = 0;                 // guarded by mutex_
  std::vector<Json> frame_reports_;  // guarded by mutex_
};

std::filesystem::path page_script_for(const LoopbackSite& site) {
  const auto file = test::make_temp_dir("page") / "smoke_page.js";
  std::ofstream(file) << "window.__QUARVEL_TEST_SITE__ = " << write_json(Json(site.origin())) << ";\n"
                      << test::read_file(test::app_fixture("smoke_page.js"));
  return file;
}

// Kept beside the test binaries, so a run leaves the screenshot to look at.
std::filesystem::path keep_screenshot(const std::filesystem::path& taken) {
  const auto kept = std::filesystem::current_path() / "screenshots" / "main-window.png";
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::copy_file(taken, kept, std::filesystem::copy_options::overwrite_existing);
  return kept;
}

std::size_t count_window_actions(const test::AppReport& report, std::string_view action) {
  std::size_t count = 0;
  for (const auto& line : report.with("window")) count += line["window"] == action;
  return count;
}

TEST(ApplicationSmoke, ServesThePageUnderItsPolicyBridgesCommandsAndHandsOverASecondStart) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  LoopbackSite site;
  ASSERT_TRUE(site.started());
  const auto snapshot = test::make_temp_dir("snapshot") / "main-window.png";
  Launch app(display, "smoke",
             {{"QUARVEL_TEST_PAGE_SCRIPT", page_script_for(site).string()},
              {"QUARVEL_TEST_SNAPSHOT", snapshot.string()},
              {"QUARVEL_TEST_DIALOGS", R"([{"kind":"confirm","answer":true}])"}});
  ASSERT_TRUE(app.process().started());

  auto done = app.report().wait_for([](const Json& line) { return line.contains("page") && line["page"].contains("done"); },
                                    test::kStartLimit);
  ASSERT_TRUE(done) << app.diagnostics();
  const Json& page = (*done)["page"];
  ASSERT_FALSE(page.contains("error")) << page.dump(2) << app.diagnostics();
  const Json& results = page["results"];

  // The front-end ran its own scripts (admitted by hash) and shows an answer of the core.
  EXPECT_NE(results["frontend"]["status"].get<std::string>().find("已连接核心"), std::string::npos) << results.dump(2);
  EXPECT_FALSE(results["frontend"]["bootstrap"].get<std::string>().empty());

  // A command round-trips: the dispatch's own answer, not a refusal.
  EXPECT_EQ(results["roundTrip"], (Json{{"err", test::texts::kSignInRequired}})) << results.dump(2);
  EXPECT_EQ(results["notGranted"]["err"], "plugin:window|show not allowed: not granted by the permission set");
  const Json refused{{"err", "refused: only the local page of window \"main\" may ask for this"}};
  EXPECT_EQ(results["withoutToken"], refused);
  EXPECT_EQ(results["floodWithoutToken"], refused);
  EXPECT_EQ(results["afterFlood"], (Json{{"err", test::texts::kSignInRequired}})) << results.dump(2);

  // The event reached its listener over its channel once, and not after unlisten.
  ASSERT_EQ(results["events"].size(), 1u) << results.dump(2);
  EXPECT_EQ(results["events"][0]["event"], "quarvel-test");
  EXPECT_EQ(results["events"][0]["payload"], (Json{{"n", 1}}));

  // The policy holds: no inline script, no fetch to another host (it never left the page).
  EXPECT_FALSE(results["inlineScriptRan"].get<bool>());
  EXPECT_TRUE(results["remoteFetch"].contains("err")) << results.dump(2);
  EXPECT_EQ(site.probes(), 0);
  const auto violations = results["violations"].get<std::set<std::string>>();
  EXPECT_EQ(violations, (std::set<std::string>{"script-src-elem", "connect-src"})) << results.dump(2);

  EXPECT_TRUE(results["alert"].is_null()) << "alert returns at once";
  EXPECT_EQ(results["confirm"], (Json{{"ok", true}}));
  EXPECT_TRUE(results["frameLoaded"].get<bool>());

  // The sub-frame of another origin reached the handler and was refused before dispatch.
  ASSERT_TRUE(test::eventually([&] { return site.frame_report().has_value(); }, 20s)) << app.diagnostics();
  const Json frame = *site.frame_report();
  EXPECT_TRUE(frame["hasHandler"].get<bool>()) << frame.dump(2);
  EXPECT_EQ(frame["topBridge"], "blocked: SecurityError");
  // Without this launch's token nothing of a message is read, whatever it holds.
  for (const char* key : {"noToken", "guessedToken", "listen", "open", "confirm", "flood", "notText"}) {
    EXPECT_EQ(frame[key], refused) << key;
  }

  // The screenshot shows the drawn page, not a blank window.
  auto shot = app.report().wait_for([](const Json& line) { return line.contains("snapshot"); }, 5s);
  ASSERT_TRUE(shot) << app.diagnostics();
  EXPECT_FALSE(shot->contains("error")) << shot->dump();
  EXPECT_EQ((*shot)["width"], 1280);
  EXPECT_EQ((*shot)["height"], 840);
  auto colours = test::count_png_colours(snapshot);
  ASSERT_TRUE(colours.has_value());
  EXPECT_GT(*colours, 2u);
  // "学" and "习" were drawn from a font that has them, not as two copies of one missing-glyph box.
  const auto pixels = test::read_png(snapshot);
  ASSERT_TRUE(pixels.has_value());
  ASSERT_EQ(results["glyphs"].size(), 2u) << results.dump(2);
  std::vector<std::vector<std::uint32_t>> glyphs;
  for (const Json& box : results["glyphs"]) {
    auto region = pixels->region(box["x"].get<std::size_t>(), box["y"].get<std::size_t>(), box["width"].get<std::size_t>(),
                                 box["height"].get<std::size_t>());
    ASSERT_TRUE(region.has_value()) << box.dump();
    glyphs.push_back(std::move(*region));
  }
  EXPECT_TRUE(glyphs[0] != glyphs[1]) << "both characters look the same: is a font with CJK glyphs installed?";
  const auto kept = keep_screenshot(snapshot);
  RecordProperty("screenshot", kept.string());
  std::cout << "screenshot of window \"main\": " << kept.string() << "\n";

  // A second start hands over and exits 0 without a window; the first one comes forward.
  const auto shows = count_window_actions(app.report(), "show");
  const auto focuses = count_window_actions(app.report(), "focus");
  test::AppProcess second(test::quarvel_exe(), {"/tmp/some file.txt"},
                          {{"DISPLAY", display.name()}, {"QUARVEL_TEST_REPORT", app.report().file().string()}},
                          app.folder() / "second-log.txt");
  EXPECT_EQ(second.wait_exit(test::kExitLimit), 0) << second.log();
  EXPECT_TRUE(test::eventually([&] { return count_window_actions(app.report(), "focus") > focuses; }, 10s))
      << app.diagnostics();
  EXPECT_EQ(count_window_actions(app.report(), "show"), shows + 1);
  EXPECT_EQ(app.report().with("ready").size(), 1u) << "the second start never set up a window";

  // An ordinary exit: exit code 0, and the links that qualified went to the opener.
  app.process().send_signal(SIGTERM);
  EXPECT_EQ(app.process().wait_exit(test::kExitLimit), 0) << app.diagnostics();
  auto exit_line = app.report().with("exit");
  ASSERT_EQ(exit_line.size(), 1u) << app.diagnostics();
  // Each runs on a worker of its own, so only the set is fixed, not the order.
  std::set<std::string> opened;
  for (const auto& entry : exit_line[0]["opened"]) opened.insert(entry["target"].get<std::string>());
  EXPECT_EQ(opened, (std::set<std::string>{"https://example.com/docs", "mailto:someone@example.com"}));
  std::map<std::string, Json> dialogs;
  for (const auto& entry : exit_line[0]["dialogs"]) dialogs[entry["kind"].get<std::string>()] = entry;
  ASSERT_EQ(dialogs.size(), 2u) << exit_line[0].dump(2);
  EXPECT_EQ(dialogs["message"]["text"], "来自页面的提示");
  EXPECT_EQ(dialogs["confirm"]["text"], "继续吗？");
  EXPECT_EQ(dialogs["confirm"]["title"], "Quarvel");

  // The first start had no saved state: the window opened with the configured size.
  auto state_file = window_state_path();
  ASSERT_TRUE(state_file);
  const auto states = read_window_states(*state_file);
  ASSERT_TRUE(states.contains("main")) << test::read_file(*state_file);
  EXPECT_EQ(states.at("main").width, 1280u);
  EXPECT_EQ(states.at("main").height, 840u);
  EXPECT_FALSE(states.at("main").maximized);
  EXPECT_TRUE(states.at("main").visible);
}

}  // namespace
}  // namespace quarvel
