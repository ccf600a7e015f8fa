// derudav_check_update against the stand-in update host on loopback.
#include <gtest/gtest.h>

#include <variant>

#include "common/result.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/closed_port.hpp"
#include "support/scoped_env.hpp"
#include "update_commands_fixture.hpp"
#include "updates/manifest_fetch.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

// A reply holding only a status.
Json status_of(const char* status) { return Json{{"status", status}}; }

// A reply offering a version, with its status and notes.
Json offer(const char* status, const std::string& version, const Json& notes) {
  return Json{{"status", status}, {"version", version}, {"notes", notes}};
}

// A manifest of exactly `size` bytes that names the running version.
std::string padded_current_manifest(std::size_t size) {
  // Head, padding and tail add up to exactly size; size must be at least the head and tail
  // lengths, or the subtraction wraps.
  const std::string head = R"({"version":"0.6.10","url":"https://h/p","signature":"s","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(UpdateCommands, HostAnswersBecomeStatusesOrTexts) {
  fake::UpdateReply redirect;
  redirect.status = 302;
  // The redirect points to moved.json in the platform folder, which names the running version.
  redirect.headers = {{"Location", "/" + platform_folder() + "/moved.json"}};
  fake::UpdateReply moved;
  moved.body = R"({"version":"0.6.10","url":"https://x.example/p","signature":"s"})";
  updates_->serve("moved.json", moved);

  struct Row {
    const char* what;
    int status;
    std::string body;
    std::optional<std::size_t> break_after;
    std::variant<Json, std::string_view> expected;
  };
  // 404 becomes the unpublished status rather than an error; other failures each map to one text,
  // and a 4000-byte body cut after 1000 bytes gives the interrupted-read text.
  const std::vector<Row> rows = {
      {"404 is not published yet", 404, "", {}, status_of("unpublished")},
      {"503", 503, "busy", {}, test::texts::kUpdateServiceUnavailable},
      {"400", 400, "", {}, test::texts::kUpdateServiceUnavailable},
      {"204 with an empty body", 204, "", {}, test::texts::kUpdateManifestMalformed},
      {"not JSON", 200, "{\"version\":", {}, test::texts::kUpdateManifestMalformed},
      {"JSON but not an object", 200, "[1]", {}, test::texts::kUpdateManifestMismatch},
      {"a connection dropped in the body", 200, padded_current_manifest(4000), 1000,
       test::texts::kUpdateReadInterrupted},
  };
  for (const auto& row : rows) {
    fake::UpdateReply reply;
    reply.status = row.status;
    reply.body = row.body;
    reply.break_after_bytes = row.break_after;
    updates_->serve("latest.json", reply);
    auto outcome = check();
    // Each row expects either a resolved JSON status or an error text.
    if (const auto* json = std::get_if<Json>(&row.expected)) {
      EXPECT_EQ(resolved_json(outcome), *json) << row.what;
    } else {
      EXPECT_EQ(error_text(outcome), std::get<std::string_view>(row.expected)) << row.what;
    }
  }

  updates_->serve("latest.json", redirect);
  // Following the redirect reaches the running version, so the result is current.
  EXPECT_EQ(resolved_json(check()), status_of("current")) << "redirects are followed";

  {
    // A port on which nothing listens; the update base is pointed at it, so the check cannot
    // connect.
    test::ClosedPort nobody;
    ASSERT_NE(nobody.port(), 0);
    test::ScopedEnv base("QUARVEL_UPDATE_BASE", nobody.base_url());
    EXPECT_EQ(error_text(check()), test::texts::kUpdateNoConnection);
  }

  const auto seen = updates_->requests();
  ASSERT_FALSE(seen.empty());
  // The first recorded request asks for no-cache and carries no user agent.
  EXPECT_EQ(seen.front().cache_control, "no-cache");
  EXPECT_EQ(seen.front().user_agent, "") << "the check sends no user agent of its own";
}

// Plain test of the options alone: only the 15 s total time-out is set, no connect limit and no
// body cap; redirects are followed.
TEST(ManifestClient, SetsATotalTimeOutOf15SecondsAndNothingElse) {
  const HttpClientOptions options = manifest_client_options();
  EXPECT_EQ(options.request_timeout, std::optional<std::chrono::milliseconds>(15s));
  EXPECT_EQ(options.connect_timeout, std::nullopt) << "no connect time-out of its own";
  EXPECT_EQ(options.user_agent, "");
  EXPECT_TRUE(options.follow_redirects);
  EXPECT_EQ(options.max_body_bytes, std::nullopt);
}

TEST_F(UpdateCommands, ManifestIsCappedAt64KiBAsItArrives) {
  // Both with and without Content-Length, in 4096-byte chunks: 65'536 bytes (64 KiB) is accepted
  // and 65'537 is refused.
  for (bool with_length : {true, false}) {
    fake::UpdateReply reply;
    reply.content_length = with_length;
    reply.chunk_bytes = 4096;
    reply.body = padded_current_manifest(65536);
    updates_->serve("latest.json", reply);
    EXPECT_EQ(resolved_json(check()), status_of("current")) << "with Content-Length: " << with_length;

    reply.body = padded_current_manifest(65537);
    updates_->serve("latest.json", reply);
    EXPECT_EQ(error_text(check()), test::texts::kUpdateManifestTooLarge) << "with Content-Length: " << with_length;
  }
}

TEST_F(UpdateCommands, ManifestVersionAndPlatformDecideTheOffer) {
  const std::string inside = folder_url() + "package";
  const std::string outside = services_.base_url() + "elsewhere/package";
  // A platform entry: a package URL and a signature.
  auto entry = [](const std::string& url) { return Json{{"url", url}, {"signature", "c2ln"}}; };
  struct Row {
    const char* what;
    Json manifest;
    std::variant<Json, std::string_view> expected;
  };
  // The running version, a lower one, a pre-release of it and it with build metadata all count as
  // current; a newer version for another platform only is a mismatch; the installer key wins and
  // may use name for the version; a leading v is dropped.
  const std::vector<Row> rows = {
      {"the running version",
       {{"version", "0.6.10"}, {"platforms", {{platform_folder(), entry(inside)}}}},
       status_of("current")},
      {"a lower version without an entry for this platform",
       {{"version", "0.6.9"}, {"platforms", {{"windows-x86_64", entry(inside)}}}},
       status_of("current")},
      {"a pre-release of the running version",
       {{"version", "0.6.10-rc.1"}, {"platforms", {{platform_folder(), entry(inside)}}}},
       status_of("current")},
      {"the running version with build metadata",
       {{"version", "0.6.10+7"}, {"platforms", {{platform_folder(), entry(inside)}}}},
       status_of("current")},
      {"a newer version only for another platform",
       {{"version", "0.7.0"}, {"platforms", {{"windows-x86_64", entry(inside)}}}},
       test::texts::kUpdateManifestMismatch},
      {"the platform's own key",
       {{"version", "0.7.0"}, {"platforms", {{platform_folder(), entry(inside)}}}},
       offer("available", "0.7.0", nullptr)},
      {"the installer key wins over the platform's",
       {{"name", "0.6.11-beta.2"},
        {"notes", "n"},
        {"platforms", {{platform_folder() + "-installer", entry(inside)}, {platform_folder(), entry(outside)}}}},
       offer("available", "0.6.11-beta.2", "n")},
      {"so the platform's key is not used when both are there",
       {{"version", "0.7.0"},
        {"platforms", {{platform_folder() + "-installer", entry(outside)}, {platform_folder(), entry(inside)}}}},
       test::texts::kUpdatePackageUrlInvalid},
      {"a manifest without platforms",
       {{"version", "v0.7.0"}, {"url", inside}, {"signature", "c2ln"}},
       offer("available", "0.7.0", nullptr)},
  };
  for (const auto& row : rows) {
    // The manifest is served as JSON for each row in turn.
    serve_manifest(row.manifest);
    auto outcome = check();
    if (const auto* json = std::get_if<Json>(&row.expected)) {
      EXPECT_EQ(resolved_json(outcome), *json) << row.what;
    } else {
      EXPECT_EQ(error_text(outcome), std::get<std::string_view>(row.expected)) << row.what;
    }
  }
}

TEST_F(UpdateCommands, PackageOutsideTheReleaseFolderIsRefusedAndPendingKept) {
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));
  const std::string port = std::to_string(services_.port());
  // Another folder, another host name, a sibling folder, dot segments plain or encoded,
  // backslashes and another scheme are all refused.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/other/package",
                                 "http://localhost:" + port + "/" + platform_folder() + "/package",
                                 "http://127.0.0.1:" + port + "/" + platform_folder() + "-other/package",
                                 "http://127.0.0.1:" + port + "/" + platform_folder() + "/../package",
                                 // Encoded dot segments and backslashes climb out as plain ones do.
                                 "http://127.0.0.1:" + port + "/" + platform_folder() + "/%2e%2e/x.bin",
                                 "http://127.0.0.1:" + port + "/" + platform_folder() + "/.%2E/x.bin",
                                 "http://127.0.0.1:" + port + "/" + platform_folder() + "\\..\\x.bin",
                                 "https://127.0.0.1:" + port + "/" + platform_folder() + "/package"}) {
    serve_manifest(platform_manifest("0.8.0", url, "c2ln"));
    EXPECT_EQ(error_text(check()), test::texts::kUpdatePackageUrlInvalid) << url;
  }
  // The earlier 0.7.0 offer is kept through every refused check.
  auto kept = pending_view();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->version, "0.7.0");
}

TEST_F(UpdateCommands, PackageNamesAreReadAsThePageReadsThem) {
  // A space is percent-encoded in the written form, which stays inside the folder.
  const std::string package = package_of(3000);
  publish("0.7.0", package, "Quarvel Setup.bin");
  ASSERT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));
  EXPECT_EQ(resolved_json(download("0.7.0")), Json(nullptr));
  auto entry = pending_view();
  ASSERT_TRUE(entry && entry->package);
  EXPECT_EQ(*entry->package, package);
  // The update host saw the decoded name with its space.
  EXPECT_EQ(updates_->requests().back().name, "Quarvel Setup.bin");

  // Spaces, tabs and newlines around the address are not part of it.
  const std::string port = std::to_string(services_.port());
  // Leading spaces and tabs and a newline even inside the path still give an address within the
  // folder.
  serve_manifest(
      platform_manifest("0.8.0", " \thttp://127.0.0.1:" + port + "/" + platform_folder() + "/pack\nage\n", "c2ln"));
  ASSERT_EQ(resolved_json(check()), offer("available", "0.8.0", nullptr));
  EXPECT_EQ(pending_view()->version, "0.8.0");
}

// A 404 keeps the earlier offer downloadable; a manifest naming the running version drops the
// offer and its package, so a download then asks for a new check.
TEST_F(UpdateCommands, UnpublishedKeepsAnEarlierOfferAndCurrentDropsIt) {
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));

  fake::UpdateReply gone;
  gone.status = 404;
  updates_->serve("latest.json", gone);
  EXPECT_EQ(resolved_json(check()), status_of("unpublished"));
  EXPECT_EQ(resolved_json(download("0.7.0")), Json(nullptr)) << "the earlier offer can still be downloaded";

  publish("0.6.10", "#!/bin/sh\n");
  EXPECT_EQ(resolved_json(check()), status_of("current"));
  EXPECT_FALSE(pending_view().has_value()) << "the offer and its package are dropped";
  EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateCheckAgain);
}

TEST_F(UpdateCommands, ReadyOnlyWhileVersionAndSignatureStayTheSame) {
  publish("0.7.0", "#!/bin/sh\necho one\n");
  ASSERT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));
  ASSERT_EQ(resolved_json(download("0.7.0")), Json(nullptr));
  // Once downloaded, the same version and signature report ready.
  EXPECT_EQ(resolved_json(check()), offer("ready", "0.7.0", "notes of 0.7.0"));

  // Re-published under the same version with a new signature: the package is dropped.
  publish("0.7.0", "#!/bin/sh\necho two\n");
  EXPECT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));
  auto entry = pending_view();
  ASSERT_TRUE(entry.has_value());
  // The entry stays but its package is gone.
  EXPECT_FALSE(entry->package.has_value());
}

TEST_F(UpdateCommands, SessionIsCheckedBeforeAndAfterTheManifestArrives) {
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));

  // The session ends while the manifest is in flight; the check fails and the pending offer stays
  // as it was.
  EXPECT_EQ(error_text(check_across_sign_out(platform_manifest("0.8.0", folder_url() + "package", "c2ln"))),
            "AUTH_REQUIRED: 请先登录Quarvel");
  auto entry = pending_view();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->version, "0.7.0") << "Pending stays as it was";

  sign_out();
  // Counts requests so the check after sign-out can be shown to fetch nothing.
  const int before = static_cast<int>(updates_->requests().size());
  EXPECT_EQ(error_text(check()), test::texts::kSignInRequired);
  EXPECT_EQ(static_cast<int>(updates_->requests().size()), before) << "nothing is fetched without a session";
}

TEST_F(UpdateCommands, ACurrentManifestArrivingAfterSignOutLeavesPendingAlone) {
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(resolved_json(check()), offer("available", "0.7.0", "notes of 0.7.0"));

  // Even a manifest naming the running version, which would otherwise drop the offer, changes
  // nothing once the session has ended.
  EXPECT_EQ(error_text(check_across_sign_out(platform_manifest("0.6.10", folder_url() + "package", "c2ln"))),
            "AUTH_REQUIRED: 请先登录Quarvel");
  auto entry = pending_view();
  ASSERT_TRUE(entry.has_value()) << "the offer was dropped by a check made for nobody";
  EXPECT_EQ(entry->version, "0.7.0");
}

}  // namespace
}  // namespace quarvel::test
