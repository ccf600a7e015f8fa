// The permission set built from the command list: the manifest, the grants and the test
// every page call passes before the dispatch.
#include "main/permission_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "main/page_call.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/call_harness.hpp"

namespace quarvel {
namespace {

// Checks the program's access rules from three sides: the permission manifest built from the
// command table, the resolved grants in program_access(), and check_command_permission, which
// handle_page_call applies before a call reaches the dispatch. The later tests build small command
// tables of their own, so the grants and the dispatch can be made to disagree and the test can see
// which side refuses. kPage is the caller every grant here is expected to admit: the top frame of
// window main on the local origin.
const Caller kPage = Caller::main_page();

TEST(PermissionSet, ManifestHasAnAllowAndADenyPermissionPerCommand) {
  auto table = command_table();
  auto manifest = own_permission_manifest(table);
  // 126 entries at two per command means the table holds 63 commands; the next test's 65 keys are
  // those 63 plus the two event-listener keys.
  ASSERT_EQ(manifest.permissions.size(), 126u);
  std::set<std::string> identifiers;
  for (const auto& permission : manifest.permissions) {
    // insert reports false for a duplicate identifier, so a repeated name fails here and is
    // printed.
    EXPECT_TRUE(identifiers.insert(permission.identifier).second) << permission.identifier;
    // Each permission names exactly one command, either as allowed or as denied, never both and
    // never none.
    EXPECT_EQ(permission.allowed_commands.size() + permission.denied_commands.size(), 1u) << permission.identifier;
  }
  for (const auto& entry : table) {
    std::string name(entry.name);
    // Identifiers use the kebab form of the command name, while the allow and deny lists hold the
    // command name as it stands in the table.
    const auto* allow = manifest.find("allow-" + kebab_name(name));
    const auto* deny = manifest.find("deny-" + kebab_name(name));
    ASSERT_NE(allow, nullptr) << name;
    ASSERT_NE(deny, nullptr) << name;
    EXPECT_EQ(allow->allowed_commands, std::vector<std::string>{name});
    EXPECT_TRUE(allow->denied_commands.empty());
    EXPECT_EQ(deny->denied_commands, std::vector<std::string>{name});
    EXPECT_TRUE(deny->allowed_commands.empty());
  }
  // Spot checks of the naming the test expects: underscores become hyphens, and the unconverted
  // spelling must not resolve.
  EXPECT_NE(manifest.find("allow-auth-challenge"), nullptr);
  EXPECT_NE(manifest.find("deny-local-agent-set-terminal-permission"), nullptr);
  EXPECT_EQ(manifest.find("allow-auth_challenge"), nullptr);
}

TEST(PermissionSet, GrantsTheCommandsAndTheEventListenersToWindowMainOnTheLocalOrigin) {
  const auto& access = program_access();
  // An empty denied map means no deny permission ended up in the resolved grants.
  EXPECT_TRUE(access.has_own_manifest);
  EXPECT_TRUE(access.denied.empty());
  // A set drops duplicates, so the size check also fails if a command shares its name with a
  // listener key.
  std::set<std::string> expected{std::string(kEventListen), std::string(kEventUnlisten)};
  for (const auto& entry : command_table()) expected.insert(std::string(entry.name));
  ASSERT_EQ(expected.size(), 65u);
  std::set<std::string> keys;
  // Every granted key must carry a single grant, limited to the local origin and the window
  // labelled main; comparing the whole key set catches both extra and missing grants.
  for (const auto& [key, grants] : access.allowed) {
    keys.insert(key);
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local_origin_only) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
  }
  EXPECT_EQ(keys, expected);
}

TEST(PermissionSet, AdmitsOnlyTheTopFrameOfWindowMainOnTheLocalOrigin) {
  std::vector<std::string> granted{std::string(kEventListen), std::string(kEventUnlisten)};
  for (const auto& entry : command_table()) granted.emplace_back(entry.name);
  // The Caller fields are window label, top-frame flag and local-origin flag, as the descriptions
  // show; each stranger differs from kPage in one or two of them, and labels must match exactly,
  // so other case and a trailing blank are refused.
  const std::vector<std::pair<const char*, Caller>> strangers = {
      {"another window", {"settings", true, true}},
      {"window label in another case", {"Main", true, true}},
      {"window label with a blank", {"main ", true, true}},
      {"sub-frame", {"main", false, true}},
      {"another origin", {"main", true, false}},
      {"sub-frame of another origin", {"main", false, false}},
  };
  for (const auto& key : granted) {
    EXPECT_TRUE(check_command_permission(key, kPage)) << key;
    for (const auto& [why, caller] : strangers) {
      auto refused = check_command_permission(key, caller);
      ASSERT_FALSE(refused.has_value()) << key << " from " << why;
      // The refusal text starts with the key followed by " not allowed".
      EXPECT_TRUE(refused.error().starts_with(key + " not allowed")) << refused.error();
    }
  }
}

TEST(PermissionSet, RefusesEveryKeyTheGrantsLeaveOut) {
  // Near misses of granted names (suffix, other case, trailing blank, a manifest identifier used
  // as a key, the empty key) and plugin commands outside the grants; each is refused even from
  // kPage.
  for (const char* key : {
           "", "bootstrapx", "Bootstrap", "bootstrap ", "derudav-update-info", "allow-bootstrap",
           "plugin:window|show", "plugin:window|set_focus", "plugin:window|close", "plugin:window|create",
           "plugin:webview|create_webview", "plugin:app|version", "plugin:app|name", "plugin:path|resolve_directory",
           "plugin:event|emit", "plugin:event|emit_to", "plugin:image|new", "plugin:menu|new", "plugin:tray|new",
           "plugin:resources|close", "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
           "plugin:dialog|ask", "plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
           "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
           "plugin:updater|download_and_install", "plugin:window-state|save_window_state",
           "plugin:window-state|restore_state", "plugin:event|listen ", "plugin:Event|listen"}) {
    auto refused = check_command_permission(key, kPage);
    // The brackets make an empty or blank-padded key visible in a failure message.
    ASSERT_FALSE(refused.has_value()) << "[" << key << "]";
    EXPECT_TRUE(refused.error().starts_with(std::string(key) + " not allowed")) << refused.error();
  }
}

TEST(PermissionSet, ACallerTheShellDidNotFillInIsRefused) {
  // A default-constructed Caller is refused even for kChannelData, which needs no grant.
  EXPECT_FALSE(check_command_permission("bootstrap", Caller{}));
  EXPECT_FALSE(check_command_permission(kChannelData, Caller{}));
}

TEST(PermissionSet, ChannelDataNeedsNoGrantButStaysWithThePage) {
  // kChannelData has no grant entry, yet check_command_permission still ties it to the top frame
  // of main on the local origin.
  EXPECT_EQ(program_access().allowed.count(std::string(kChannelData)), 0u);
  EXPECT_TRUE(check_command_permission(kChannelData, kPage));
  EXPECT_FALSE(check_command_permission(kChannelData, Caller{"main", false, true}));
  EXPECT_FALSE(check_command_permission(kChannelData, Caller{"main", true, false}));
  EXPECT_FALSE(check_command_permission(kChannelData, Caller{"other", true, true}));
}

TEST(PermissionSet, ResolvingFailsOnAPermissionNoManifestDefines) {
  auto table = command_table();
  auto capability = workspace_capability(table);
  // An identifier that neither manifest defines; resolve_access must fail instead of skipping it,
  // and name it in the error.
  capability.permissions.push_back("allow-launch-rockets");
  auto resolved = resolve_access(capability, own_permission_manifest(table), event_permission_manifest());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().find("allow-launch-rockets"), std::string::npos);
}

// A command the dispatch knows but the grants leave out is refused before it runs.
std::atomic<int> g_runs{0};
// Shared handler for every probe entry; it counts runs in g_runs, so the test can prove that no
// refused call reached a handler.
Result<Answer> counted(const CommandCall&) {
  ++g_runs;
  return Json(nullptr);
}
// The grants are built from kGranted; kDispatched adds probe_ungranted, which the dispatch can run
// but no grant covers.
constexpr std::array<CommandEntry, 2> kGranted = {{{"probe_granted", CommandMode::sync, counted},
                                                   {"probe_other", CommandMode::sync, counted}}};
constexpr std::array<CommandEntry, 3> kDispatched = {{{"probe_granted", CommandMode::sync, counted},
                                                      {"probe_other", CommandMode::sync, counted},
                                                      {"probe_ungranted", CommandMode::sync, counted}}};

TEST(PageCall, RefusesBeforeTheDispatchAndRoutesShellCommandsToTheShell) {
  auto access = resolve_access(workspace_capability(kGranted), own_permission_manifest(kGranted),
                               event_permission_manifest());
  ASSERT_TRUE(access.has_value());
  auto grants = *access;
  // Removing probe_other leaves a command that is both dispatched and in the manifest yet
  // ungranted.
  grants.allowed.erase("probe_other");  // dispatched and in the manifest, but not granted
  auto app = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  test::ThreadPerTask tasks;
  Dispatch dispatch(kDispatched, tasks.poster());
  int shell_calls = 0;
  // Event listen and unlisten go to this shell callback instead of the dispatch; it answers with
  // the command name, so the reply shows where the call was routed.
  ShellCommands shell = [&](Invocation& invocation) {
    ++shell_calls;
    invocation.reply.resolve(Json(invocation.command));
  };
  // Runs one page call on the UI thread, waits up to 5 s for the posted lambda to finish, and
  // checks that exactly one answer was given before returning it.
  auto run = [&](const std::string& command, Caller caller = kPage) {
    test::CallCapture capture;
    std::promise<void> done;
    EXPECT_TRUE(app->run_on_ui_thread([&] {
      handle_page_call(capture.invocation(app, command, Json::object(), caller), grants, dispatch, shell);
      done.set_value();
    }));
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(capture.answers(), 1) << command;
    return capture.wait();
  };

  g_runs = 0;
  EXPECT_EQ(test::resolved_json(run("probe_granted")), Json(nullptr));
  EXPECT_EQ(g_runs.load(), 1);
  // Three kinds of refusal: in the manifest but not granted, dispatched but in no manifest, and
  // known to neither.
  for (const char* refused : {"probe_other", "probe_ungranted", "probe_missing"}) {
    auto error = test::rejected_value(run(refused));
    ASSERT_TRUE(error && error->is_string()) << refused;
    EXPECT_TRUE(error->get<std::string>().starts_with(std::string(refused) + " not allowed")) << *error;
  }
  // A granted command from a sub-frame is refused as well.
  EXPECT_TRUE(test::rejected_value(run("probe_granted", Caller{"main", false, true})).has_value());
  // Still 1: only the first probe_granted call ran a handler.
  EXPECT_EQ(g_runs.load(), 1) << "no refused call may reach a handler";

  EXPECT_EQ(test::resolved_json(run(std::string(kEventListen))), Json(std::string(kEventListen)));
  EXPECT_EQ(test::resolved_json(run(std::string(kEventUnlisten))), Json(std::string(kEventUnlisten)));
  // Listener keys are checked before routing, so a caller off the local origin is rejected and the
  // shell count stays at 2.
  EXPECT_TRUE(test::rejected_value(run(std::string(kEventListen), Caller{"main", true, false})).has_value());
  EXPECT_EQ(shell_calls, 2);
}

TEST(PageCall, AGrantedNameTheDispatchDoesNotKnowIsRejectedAsUnknown) {
  auto access = resolve_access(workspace_capability(kDispatched), own_permission_manifest(kDispatched),
                               event_permission_manifest());
  ASSERT_TRUE(access.has_value());
  auto app = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  test::ThreadPerTask tasks;
  // The reverse mismatch: grants built from kDispatched allow probe_ungranted, but this dispatch
  // only knows kGranted, so the permission check passes and the dispatch rejects with its own
  // not-found text.
  Dispatch dispatch(kGranted, tasks.poster());
  test::CallCapture capture;
  ASSERT_TRUE(app->run_on_ui_thread([&] {
    handle_page_call(capture.invocation(app, "probe_ungranted"), *access, dispatch, nullptr);
  }));
  EXPECT_EQ(test::rejected_value(capture.wait()), Json("command probe_ungranted not found"));
}

}  // namespace
}  // namespace quarvel
