// derudav_download_update against the stand-in update host on loopback.
#include <gtest/gtest.h>

#include "common/hashes.hpp"
#include "common/result.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/scoped_env.hpp"
#include "update_commands_fixture.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

// Keeps the message field of each captured channel line. Any line sent on a channel other than 42
// fails the test but is still collected.
std::vector<Json> messages_of(const CallCapture& capture) {
  std::vector<Json> messages;
  for (const auto& line : capture.channel_messages()) {
    EXPECT_EQ(line["channel"], 42);
    messages.push_back(line["message"]);
  }
  return messages;
}

// Serves the package in small writes with short pauses, so it arrives in several chunks.
void serve_in_pieces(fake::UpdateHost& host, const std::string& package, bool content_length) {
  // With 2048-byte writes and a 2 ms pause after each, the 40000-byte packages used here arrive in
  // about 20 pieces.
  fake::UpdateReply reply;
  reply.body = package;
  reply.content_length = content_length;
  reply.chunk_bytes = 2048;
  reply.chunk_pause = 2ms;
  host.serve("package", reply);
}

// Progress must be integers that never decrease and never pass 99, followed by exactly one final
// 100.
TEST_F(UpdateCommands, ProgressIsAPercentageBelow100ThenOne100) {
  const std::string package = package_of(40000);
  publish("0.7.0", package);
  serve_in_pieces(*updates_, package, true);
  ASSERT_EQ(check_status(), "available");
  clock_.set_step(250ms);  // every chunk comes 200 ms or more after the last report

  CallCapture capture;
  EXPECT_EQ(resolved_json(download("0.7.0", &capture)), Json(nullptr));
  auto messages = messages_of(capture);
  // At least one progress report plus the final 100.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), 100);
  std::int64_t last = 0;
  // The last message, the 100, is left out of this loop. The loop checks each message against the
  // previous one, starting from 0.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    ASSERT_TRUE(messages[i].is_number_integer()) << messages[i];
    EXPECT_GE(messages[i].get<std::int64_t>(), last);
    EXPECT_LE(messages[i].get<std::int64_t>(), 99) << "100 only once the package is verified and stored";
    last = messages[i].get<std::int64_t>();
  }
  // The stored package must hash the same as the bytes that were served.
  auto entry = pending_view();
  ASSERT_TRUE(entry && entry->package);
  EXPECT_EQ(sha256_hex(*entry->package), sha256_hex(package));

  // The package is the last request the host saw, and it was asked for as binary.
  const auto seen = updates_->requests();
  ASSERT_EQ(seen.back().name, "package");
  EXPECT_EQ(seen.back().accept, "application/octet-stream");
}

// Without Content-Length the total is unknown, so every report before the final 100 is null.
TEST_F(UpdateCommands, ProgressWithoutContentLengthIsNullsThen100) {
  const std::string package = package_of(40000);
  publish("0.7.0", package);
  serve_in_pieces(*updates_, package, false);
  ASSERT_EQ(check_status(), "available");
  clock_.set_step(250ms);

  CallCapture capture;
  EXPECT_EQ(resolved_json(download("0.7.0", &capture)), Json(nullptr));
  auto messages = messages_of(capture);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), 100);
  // Drops the final 100 so that only the progress reports are checked for null.
  messages.pop_back();
  for (const auto& message : messages) EXPECT_TRUE(message.is_null()) << message;
}

TEST_F(UpdateCommands, QuickDownloadAndRepeatedDownloadSendOnly100) {
  publish("0.7.0", package_of(40000));
  ASSERT_EQ(check_status(), "available");

  // With no clock step set, no chunk ever comes 200 ms after the start, so only the final 100 is
  // sent.
  CallCapture first;  // the clock stands still: never 200 ms since the start
  EXPECT_EQ(resolved_json(download("0.7.0", &first)), Json(nullptr));
  EXPECT_EQ(messages_of(first), std::vector<Json>{Json(100)});

  // The second download of the same version finds the package already held. It sends only 100 and
  // makes no new package request.
  CallCapture second;
  EXPECT_EQ(resolved_json(download("0.7.0", &second)), Json(nullptr));
  EXPECT_EQ(messages_of(second), std::vector<Json>{Json(100)});
  EXPECT_EQ(requests_for("package"), 1) << "nothing is downloaded again";
}

TEST_F(UpdateCommands, DownloadNeedsTheVersionThatIsPending) {
  // Before any check, nothing is pending, so every version is refused without touching the host.
  EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateCheckAgain) << "nothing pending";
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(check_status(), "available");
  EXPECT_EQ(error_text(download("0.7.1")), test::texts::kUpdateCheckAgain);
  // A "v" prefix is not dropped from the requested version, unlike the signed version in the
  // trusted comment.
  EXPECT_EQ(error_text(download("v0.7.0")), test::texts::kUpdateCheckAgain) << "compared byte for byte";
  EXPECT_EQ(requests_for("package"), 0);
}

TEST_F(UpdateCommands, PackageThatDoesNotVerifyIsNotKept) {
  const std::string package = "#!/bin/sh\necho install\n";
  const fake::MinisignKeyPair other_key = fake::MinisignKeyPair::generate();
  // Builds the signature file, then overwrites the rest of the trusted comment line. The offset 17
  // is the length of "trusted comment: ". The signature over the comment no longer matches the new
  // text.
  auto retrusted = [&](const std::string& comment) {
    // The signature file with its trusted comment swapped for another.
    std::string file = key_.signature_file(package, version_comment("0.7.0"));
    const auto start = file.find("trusted comment: ", file.find('\n')) + 17;
    file.replace(start, file.find('\n', start) - start, comment);
    return base64_encode(file);
  };
  struct Row {
    const char* what;
    std::string signature;
    std::string served;
  };
  const std::vector<Row> rows = {
      {"a tampered trusted comment", retrusted("timestamp:1\tfile:x\tversion:0.7.0"), package},
      {"another key", other_key.sign(package, version_comment("0.7.0")), package},
      {"another signed version", key_.sign(package, version_comment("0.7.1")), package},
      {"no signed version", key_.sign(package, "timestamp:1\tfile:quarvel-installer"), package},
      {"other bytes than were signed", key_.sign(package, version_comment("0.7.0")), package + "\n"},
      {"a legacy signature by another key",
       other_key.sign(package, version_comment("0.7.0"), fake::SignatureForm::legacy), package},
  };
  // For each row, the manifest is republished with that signature and the package is served. The
  // download then fails, the pending entry stays without a package, and apply asks for a new
  // download.
  for (const auto& row : rows) {
    fake::UpdateReply reply;
    reply.body = row.served;
    updates_->serve("package", reply);
    serve_manifest(platform_manifest("0.7.0", folder_url() + "package", row.signature));
    ASSERT_EQ(check_status(), "available") << row.what;
    EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateDownloadFailed) << row.what;
    auto entry = pending_view();
    ASSERT_TRUE(entry.has_value()) << row.what;
    EXPECT_FALSE(entry->package.has_value()) << row.what;
    EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kUpdateDownloadAgain) << row.what;
  }

  // A legacy signature by the right key is still accepted. Its signed version "v0.7.0" matches
  // once the "v" is dropped.
  serve_manifest(platform_manifest(
      "0.7.0", folder_url() + "package",
      key_.sign(package, version_comment("v0.7.0"), fake::SignatureForm::legacy)));
  updates_->serve("package", reply_of(package));
  ASSERT_EQ(check_status(), "available");
  EXPECT_EQ(resolved_json(download("0.7.0")), Json(nullptr)) << "legacy form, version with a \"v\"";
}

TEST_F(UpdateCommands, ConfiguredKeyMustBeThereAndWellFormed) {
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(check_status(), "available");
  // Each configured value is set only for one pass of the loop. Each value makes the download fail
  // with the download text rather than the busy or sign-in text.
  for (const char* key : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IG5vIGtleQo="}) {
    test::ScopedEnv configured("QUARVEL_UPDATE_PUBKEY", std::string(key));
    EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateDownloadFailed) << '"' << key << '"';
  }
}

TEST_F(UpdateCommands, PackageRequestFailuresAnswerTheDownloadText) {
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(check_status(), "available");
  // A redirect fails the same way a 404 or a 500 does.
  for (int status : {404, 500, 302}) {
    auto reply = reply_of("#!/bin/sh\n");
    reply.status = status;
    updates_->serve("package", reply);
    EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateDownloadFailed) << status;
  }
  // The connection breaks after 100 of the 5010 body bytes, so a partial body is never accepted.
  auto broken = reply_of("#!/bin/sh\n" + std::string(5000, '#'));
  broken.break_after_bytes = 100;
  updates_->serve("package", broken);
  EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateDownloadFailed) << "a broken transfer";
}

TEST_F(UpdateCommands, PackageLargerThanTheCapIsRefused) {
  // Opens the app with a 1000-byte package cap. 1001 bytes are refused and exactly 1000 are
  // accepted, both with and without Content-Length.
  open_app(1000);
  const std::string fits = package_of(1000);
  const std::string too_big = package_of(1001);
  for (bool with_length : {true, false}) {
    publish("0.7.0", too_big);
    serve_in_pieces(*updates_, too_big, with_length);
    ASSERT_EQ(check_status(), "available");
    EXPECT_EQ(error_text(download("0.7.0")), test::texts::kUpdateDownloadFailed)
        << "with Content-Length: " << with_length;

    publish("0.7.0", fits);
    serve_in_pieces(*updates_, fits, with_length);
    ASSERT_EQ(check_status(), "available");
    EXPECT_EQ(resolved_json(download("0.7.0")), Json(nullptr)) << "with Content-Length: " << with_length;
  }
}

TEST_F(UpdateCommands, EveryUpdateCommandIsBusyWhileADownloadRuns) {
  // One transfer is held open at the host until `release_holds`.
  CallCapture downloading = start_held_download();
  ASSERT_EQ(updates_->holding(), 1);
  // Answered while the transfer is still held: nobody waits for Pending.
  EXPECT_EQ(error_text(call("derudav_check_update", Json{{"accessId", access_id_}}, 2s)), test::texts::kUpdateBusy);
  // This download names channel 43, so its progress would not mix with the held download's.
  EXPECT_EQ(error_text(call("derudav_download_update",
                            Json{{"accessId", access_id_}, {"version", "0.7.0"}, {"progress", 43u}}, 2s)),
            test::texts::kUpdateBusy);
  EXPECT_EQ(error_text(call("derudav_apply_update", Json{{"accessId", access_id_}, {"version", "0.7.0"}}, 2s)),
            test::texts::kUpdateBusy);
  // Still one hold, so none of the busy answers opened a transfer of its own.
  EXPECT_EQ(updates_->holding(), 1);

  updates_->release_holds();
  // Once released, the held download completes and resolves to null.
  EXPECT_EQ(resolved_json(downloading.wait()), Json(nullptr));
}

TEST_F(UpdateCommands, SessionLapsingDuringTheDownloadDropsTheBytes) {
  CallCapture downloading = start_held_download();
  ASSERT_EQ(updates_->holding(), 1);
  // Signing out while the transfer is held makes its result answer sign-in required once released.
  // The pending entry keeps no package bytes.
  sign_out();
  updates_->release_holds();
  EXPECT_EQ(error_text(downloading.wait()), test::texts::kSignInRequired);
  auto entry = pending_view();
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->package.has_value());

  sign_in();
  EXPECT_EQ(resolved_json(download("0.7.0")), Json(nullptr));
  // The first, dropped transfer counts as one request and the fresh download as the second.
  EXPECT_EQ(requests_for("package"), 2) << "the next download starts from the beginning";
}

TEST_F(UpdateCommands, UpdateCommandsNeedTheSignedInSession) {
  sign_out();
  EXPECT_EQ(error_text(check()), test::texts::kSignInRequired);
  EXPECT_EQ(error_text(download("0.7.0")), test::texts::kSignInRequired);
  EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kSignInRequired);
  sign_in();
  // A signed-in session does not admit a call made with another access id.
  EXPECT_EQ(error_text(call("derudav_check_update", Json{{"accessId", "someone-else"}})), test::texts::kSignInRequired);
}

}  // namespace
}  // namespace quarvel::test
