// The real headless command host, driven over stdin and stdout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/result.hpp"
#include "support/command_host_client.hpp"
#include "support/test_env.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

// Signed out, a well-formed call is refused for want of a session. A call without accessId is
// refused with a message that names both the field and the command.
TEST(CommandHost, UpdateInfoNeedsASignedInSessionAndAnAccessId) {
  test::CommandHostClient host;
  // Each request on a host takes the next id from 1, so this first call is answered as id 1.
  auto signed_out = host.run("derudav_update_info", Json{{"accessId", "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4"}});
  ASSERT_TRUE(signed_out.has_value());
  EXPECT_EQ(*signed_out, (Json{{"id", 1}, {"err", std::string(test::texts::kSignInRequired)}}));

  auto missing = host.run("derudav_update_info", Json{{"other", "x"}});
  ASSERT_TRUE(missing && missing->contains("err"));
  const auto& text = (*missing)["err"].get_ref<const std::string&>();
  EXPECT_NE(text.find("`accessId`"), std::string::npos) << text;
  EXPECT_NE(text.find("`derudav_update_info`"), std::string::npos) << text;
  EXPECT_EQ(host.close_and_wait(), 0);
}

// Each caller below differs in one way from main's top frame on the local origin, and each is
// refused by name.
TEST(CommandHost, CallsFromAnyoneButTheLocalPageOfMainAreRefused) {
  test::CommandHostClient host({"--reveal-after", "600000"});  // no fallback reveal during the test
  const Json args{{"accessId", "a"}};
  for (Json caller : {Json{{"window", "settings"}}, Json{{"topFrame", false}}, Json{{"localOrigin", false}}}) {
    auto refused = host.run("derudav_update_info", args, caller);
    ASSERT_TRUE(refused && refused->contains("err")) << caller.dump();
    EXPECT_TRUE((*refused)["err"].get<std::string>().starts_with("derudav_update_info not allowed")) << *refused;
  }
  // A window command is refused too. The window query, the fifth request and so id 5, shows that
  // nothing showed or focused main.
  auto window_command = host.run("plugin:window|show");
  ASSERT_TRUE(window_command && window_command->contains("err"));
  EXPECT_EQ(host.answer(host.host("window")), (Json{{"id", 5}, {"ok", {{"visible", false}, {"shows", 0}, {"focuses", 0}}}}))
      << "window main stays hidden";
  // Listening for an event is still allowed from this caller.
  auto listen = host.run("plugin:event|listen", Json{{"event", "local-agent-scheduled"}, {"handler", 3}});
  ASSERT_TRUE(listen && listen->contains("ok")) << listen.value_or(Json());
  EXPECT_EQ(host.close_and_wait(), 0);
}

// The stub answers kNotBuiltYet. Unparseable text and a non-string cmd each get an error line, and
// the host still answers the profile query after them.
TEST(CommandHost, AnswersStubsMalformedLinesAndEndsCleanlyAtEndOfInput) {
  test::CommandHostClient host;
  int stub = host.call("local_agent_view_skill");
  host.send_line("not json");
  host.send_line(R"({"id":"x","cmd":7})");
  int profile = host.host("profile");
  EXPECT_EQ(host.answer(stub), (Json{{"id", stub}, {"err", std::string(test::texts::kNotBuiltYet)}}));
  auto where = host.answer(profile);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ((*where)["ok"]["profileDir"], std::getenv("QUARVEL_PROFILE_DIR")) << "the host honours the variable";
  EXPECT_EQ(host.close_and_wait(), 0);
  // The "not json" line has no readable id, so its error carries a null id. The second malformed
  // line's error carries its id "x".
  int errors = 0;
  for (const auto& line : host.lines()) {
    if (line.contains("err") && (line["id"].is_null() || line["id"] == "x")) ++errors;
  }
  EXPECT_EQ(errors, 2) << "each malformed line gets its own error line";
}

TEST(CommandHost, RefusesTextAfterANulByteAndTooDeepLinesWhole) {
  test::CommandHostClient host({"--reveal-after", "600000"});
  // Only white space may follow the value; NUL is not white space.
  host.send_line(std::string("{\"id\":99,\"cmd\":\"mark_ready\"}\0 junk {{{", 38));
  // 10 MiB of brackets: refused at the 128th, without building the rest.
  host.send_line(std::string(10 << 20, '['));
  // A later call still gets its usual sign-in refusal, so neither refused line stopped the host.
  auto after = host.run("derudav_update_info", Json{{"accessId", "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4"}});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["err"], "AUTH_REQUIRED: 请先登录Quarvel") << "the host goes on answering";
  EXPECT_EQ(host.close_and_wait(), 0);
  // Both refused lines are answered with a null id and the same message, since neither yields an
  // object with an id.
  int refused = 0;
  for (const auto& line : host.lines()) {
    EXPECT_NE(line["id"], 99) << "the call before the NUL byte was never made: " << line;
    if (line["id"].is_null() && line["err"] == "each line must be one JSON object") ++refused;
  }
  EXPECT_EQ(refused, 2);
}

// Answers queued by --dialogs and by the dialog command are each used once, in order. A dialog
// shown with no answer left is cancelled. Every dialog shown is recorded.
TEST(CommandHost, TakesScriptedDialogAnswersFromAFileAndFromStdin) {
  auto script = test::make_temp_dir("dialogs") / "script.json";
  std::ofstream(script) << R"([{"kind":"save_file","answer":"/tmp/out.md"},{"kind":"confirm","answer":true}])";
  test::CommandHostClient host({"--dialogs", script.string()});
  EXPECT_EQ(host.answer(host.host("dialog", Json{{"kind", "pick_folder"}, {"answer", "/srv/project"}})),
            (Json{{"id", 1}, {"ok", nullptr}}));
  // An answer of the wrong type for its kind, and an unknown kind, are refused rather than queued.
  auto wrong = host.answer(host.host("dialog", Json{{"kind", "open_files"}, {"answer", 5}}));
  ASSERT_TRUE(wrong && wrong->contains("err"));
  auto unknown = host.answer(host.host("dialog", Json{{"kind", "colour_picker"}}));
  ASSERT_TRUE(unknown && unknown->contains("err"));
  // The fourth request, so id 4. Queuing answers shows no dialog.
  EXPECT_EQ(host.answer(host.host("dialogs")), (Json{{"id", 4}, {"ok", Json::array()}})) << "nothing shown yet";

  // A missing or failed answer becomes a marker string, so a comparison below fails on it instead
  // of reading a bad Json.
  auto show = [&](const char* kind) {
    auto answer = host.answer(host.host("show_dialog", Json{{"kind", kind}}));
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json("(no answer)");
  };
  EXPECT_EQ(show("save_file"), "/tmp/out.md") << "the answer queued by --dialogs";
  EXPECT_EQ(show("confirm"), true) << "the second entry of the file";
  EXPECT_EQ(show("pick_folder"), "/srv/project") << "the answer queued on stdin";
  EXPECT_EQ(show("save_file"), nullptr) << "each answer is used once; then the dialog is cancelled";
  EXPECT_EQ(show("confirm"), false);
  // The list holds cancelled dialogs too, in the order they were shown.
  auto shown = host.answer(host.host("dialogs"));
  ASSERT_TRUE(shown && (*shown)["ok"].is_array());
  std::vector<std::string> kinds;
  for (const auto& dialog : (*shown)["ok"]) kinds.push_back(dialog.value("kind", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"save_file", "confirm", "pick_folder", "save_file", "confirm"}));
  EXPECT_EQ(host.close_and_wait(), 0);
}

}  // namespace
}  // namespace quarvel
