#include "update_commands_fixture.hpp"

#include <cstdlib>

#include "auth/reset_session.hpp"
#include "main/page_call.hpp"
#include "support/eventually.hpp"
#include "main/permission_set.hpp"
#include "main/startup_state.hpp"

namespace quarvel::test {

void UpdateCommands::SetUp() {
  updates_ = fake::add_update_host(services_);
  ASSERT_TRUE(services_.start());
  update_base_.emplace("QUARVEL_UPDATE_BASE", services_.base_url());
  update_key_.emplace("QUARVEL_UPDATE_PUBKEY", key_.public_key_base64());
  open_app();
  sign_in();
}

void UpdateCommands::TearDown() {
  updates_->release_holds();
  update_key_.reset();
  update_base_.reset();
}

void UpdateCommands::open_app(std::size_t max_package_bytes) {
  UpdaterHooks hooks;
  hooks.clock = &clock_;
  hooks.end_process = [this](int code) { ++(code == 0 ? exits_ : other_exits_); };
  hooks.max_package_bytes = max_package_bytes;
  pending_ = std::make_shared<Pending>(std::move(hooks));
  app_ = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  app_->manage(pending_);
  manage_startup_state(*app_);
  app_->manage(core_->auth);
  app_->manage(core_);
}

CallCapture UpdateCommands::start(const std::string& command, Json args) {
  CallCapture capture;
  auto posted = app_->run_on_ui_thread([this, invocation = capture.invocation(app_, command, std::move(args))] {
    handle_page_call(invocation, program_access(), dispatch_, nullptr);
  });
  EXPECT_TRUE(posted);
  return capture;
}

std::optional<ReplyOutcome> UpdateCommands::call(const std::string& command, Json args,
                                                 std::chrono::milliseconds wait) {
  CallCapture capture = start(command, std::move(args));
  auto outcome = capture.wait(wait);
  EXPECT_TRUE(outcome.has_value()) << command << " did not answer in time";
  return outcome;
}

std::optional<ReplyOutcome> UpdateCommands::check() {
  return call("derudav_check_update", Json{{"accessId", access_id_}});
}

std::string UpdateCommands::check_status() {
  auto outcome = check();
  if (auto answer = resolved_json(outcome); answer && answer->contains("status")) {
    return (*answer)["status"].get<std::string>();
  }
  return error_text(outcome);
}

std::optional<ReplyOutcome> UpdateCommands::download(const std::string& version, CallCapture* capture) {
  CallCapture own = start("derudav_download_update", Json{{"accessId", access_id_}, {"version", version}, {"progress", 42u}});
  auto outcome = own.wait(std::chrono::milliseconds(5000));
  EXPECT_TRUE(outcome.has_value()) << "the download did not answer in time";
  if (capture != nullptr) *capture = own;
  return outcome;
}

CallCapture UpdateCommands::start_held_download() {
  const std::string package = package_of(20000);
  publish("0.7.0", package);
  EXPECT_EQ(check_status(), "available");
  auto held = reply_of(package);
  held.hold_after_bytes = 5000;
  updates_->serve("package", held);
  CallCapture downloading =
      start("derudav_download_update", Json{{"accessId", access_id_}, {"version", "0.7.0"}, {"progress", 42u}});
  EXPECT_TRUE(eventually([&] { return updates_->holding() == 1; }));
  return downloading;
}

std::optional<ReplyOutcome> UpdateCommands::apply(const std::string& version) {
  return call("derudav_apply_update", Json{{"accessId", access_id_}, {"version", version}});
}

std::optional<ReplyOutcome> UpdateCommands::check_across_sign_out(const Json& manifest) {
  fake::UpdateReply slow;
  slow.body = write_json(manifest);
  slow.hold_after_bytes = 10;
  updates_->serve("latest.json", slow);
  CallCapture checking = start("derudav_check_update", Json{{"accessId", access_id_}});
  EXPECT_TRUE(eventually([&] { return updates_->holding() == 1; })) << "the manifest was not held";
  sign_out();
  updates_->release_holds();
  auto outcome = checking.wait();
  sign_in();
  return outcome;
}

void UpdateCommands::sign_in() { access_id_ = test::sign_in(*core_->auth, "user-1"); }

void UpdateCommands::sign_out() { reset_session(*core_->auth); }

std::string UpdateCommands::folder_url() const { return services_.base_url() + platform_folder() + "/"; }

std::string UpdateCommands::publish(const std::string& version, const std::string& package, const std::string& name,
                                    std::optional<std::string> signed_for) {
  const std::string signature = key_.sign(package, version_comment(signed_for.value_or(version)));
  fake::UpdateReply reply;
  reply.body = package;
  updates_->serve(name, reply);
  serve_manifest(platform_manifest(version, folder_url() + name, signature, "notes of " + version));
  return signature;
}

void UpdateCommands::serve_manifest(const Json& manifest) {
  fake::UpdateReply reply;
  reply.body = write_json(manifest);
  reply.content_type = "application/json";
  updates_->serve("latest.json", reply);
}

int UpdateCommands::requests_for(const std::string& name) const {
  int count = 0;
  for (const auto& seen : updates_->requests()) count += seen.name == name ? 1 : 0;
  return count;
}

std::optional<UpdateCommands::PendingView> UpdateCommands::pending_view() {
  auto locked = pending_->entry.try_lock();
  EXPECT_TRUE(locked.has_value()) << "Pending is still held";
  if (!locked || !**locked) return std::nullopt;
  const PendingUpdate& entry = ***locked;
  std::optional<std::string> package;
  if (entry.package) package = std::string(entry.package->view());
  return PendingView{entry.offer.version, entry.offer.signature, std::move(package)};
}

std::string error_text(const std::optional<ReplyOutcome>& outcome) {
  auto value = rejected_value(outcome);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace quarvel::test
