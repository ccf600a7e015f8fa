#pragma once
// The three update commands driven in-process through the real dispatch, against the
// stand-in update host on loopback, with a signed-in session and a fresh signing key.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/auth_fixture.hpp"
#include "main/core.hpp"
#include "main/dispatch.hpp"
#include "platform/headless/headless_app.hpp"
#include "services/fake_services.hpp"
#include "services/minisign_signer.hpp"
#include "services/update_host.hpp"
#include "support/call_harness.hpp"
#include "support/scoped_env.hpp"
#include "update_test_support.hpp"
#include "updates/pending.hpp"

namespace quarvel::test {


class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh application whose `Pending` uses these hooks (the clock and exit are the fixture's).
  void open_app(std::size_t max_package_bytes = std::size_t{512} << 20);

  // Starts one call as the page makes it; its answer arrives in the capture.
  CallCapture start(const std::string& command, Json args);
  // start() and wait for the answer.
  std::optional<ReplyOutcome> call(const std::string& command, Json args,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  std::optional<ReplyOutcome> check();
  // The status the check answered, or its error text.
  std::string check_status();
  std::optional<ReplyOutcome> download(const std::string& version, CallCapture* capture = nullptr);
  // Publishes and checks a 20,000-byte 0.7.0, then starts its download and returns once the
  // host holds the transfer after 5,000 bytes.
  CallCapture start_held_download();
  std::optional<ReplyOutcome> apply(const std::string& version);
  // Starts a check whose manifest the host holds, signs out while it waits, lets the
  // manifest arrive and signs in again once the check answered; the check's answer.
  // The host's holds stay released afterwards.
  std::optional<ReplyOutcome> check_across_sign_out(const Json& manifest);

  void sign_in();
  void sign_out();

  // The release folder URL on the stand-in host.
  std::string folder_url() const;
  // Serves `package` as NAME and a manifest offering `version` for it, signed with key_
  // for `signed_for` (default: version). Returns the signature text.
  std::string publish(const std::string& version, const std::string& package, const std::string& name = "package",
                      std::optional<std::string> signed_for = std::nullopt);
  void serve_manifest(const Json& manifest);
  // Requests the host saw for NAME.
  int requests_for(const std::string& name) const;

  // The pending entry: nullopt when empty; its version and whether it holds a package.
  struct PendingView {
    std::string version;
    std::string signature;
    std::optional<std::string> package;
  };
  std::optional<PendingView> pending_view();

  fake::ServiceHost services_;
  std::optional<ScopedEnv> update_base_;  // the host's address and the release key, until TearDown
  std::optional<ScopedEnv> update_key_;
  std::shared_ptr<fake::UpdateHost> updates_;
  fake::MinisignKeyPair key_ = fake::MinisignKeyPair::generate();
  SteppingClock clock_;
  std::atomic<int> exits_{0};  // end_process calls with code 0
  std::atomic<int> other_exits_{0};
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<HeadlessApp> app_;
  AuthFixture auth_fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(std::chrono::steady_clock::now(), auth_fixture_.auth);
  std::string access_id_;  // of the signed-in session
  ThreadPerTask tasks_;
  Dispatch dispatch_ = make_dispatch(tasks_.poster());
};

// The rejection text, or "" when the call was not rejected with a text.
std::string error_text(const std::optional<ReplyOutcome>& outcome);

}  // namespace quarvel::test
