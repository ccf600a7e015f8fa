// The whole road in a real process: the headless command host checks, downloads and
// applies a release signed here, and ends with exit code 0 once the installer runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "services/fake_services.hpp"
#include "services/update_host.hpp"
#include "support/command_host_client.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "support/scoped_env.hpp"
#include "update_test_support.hpp"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Signs in through the host and returns the session's accessId.
std::string sign_in(CommandHostClient& host) {
  const Json answer = host.answer(host.host("sign_in", Json{{"userId", "u1"}})).value_or(Json());
  if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].contains("accessId") || !answer["ok"]["accessId"].is_string()) {
    ADD_FAILURE() << "sign-in failed: " << answer.dump();
    return {};
  }
  return answer["ok"]["accessId"].get<std::string>();
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UpdateEndToEnd, CheckDownloadApplyStartsTheInstallerAndEndsTheHostWithExitCode0) {
  fake::ServiceHost services;
  auto updates = fake::add_update_host(services);
  ASSERT_TRUE(services.start());
  const auto key = fake::MinisignKeyPair::generate();

  const fs::path work = make_temp_dir("end-to-end");
  const fs::path record = work / "installer-arguments";
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".part' && mv '" +
                                record.string() + ".part' '" + record.string() + "'\n";
  const std::string url = services.base_url() + platform_folder() + "/quarvel-0.7.0-installer";
  updates->serve("quarvel-0.7.0-installer", reply_of(installer));
  updates->serve("latest.json", reply_of(write_json(platform_manifest(
                                    "0.7.0", url, key.sign(installer, version_comment("0.7.0")), "faster start"))));

  std::optional<CommandHostClient> started;
  {
    ScopedEnv base("QUARVEL_UPDATE_BASE", services.base_url());
    ScopedEnv public_key("QUARVEL_UPDATE_PUBKEY", key.public_key_base64());
    started.emplace(std::vector<std::string>{"--resource-dir", work.string()});
  }
  CommandHostClient& host = *started;

  const std::string access_id = sign_in(host);
  ASSERT_FALSE(access_id.empty());
  EXPECT_EQ(host.run("derudav_check_update", Json{{"accessId", access_id}}),
            (Json{{"id", 2}, {"ok", {{"status", "available"}, {"version", "0.7.0"}, {"notes", "faster start"}}}}));
  const int download = host.call("derudav_download_update",
                                 Json{{"accessId", access_id}, {"version", "0.7.0"}, {"progress", 7}});
  EXPECT_EQ(host.answer(download), (Json{{"id", download}, {"ok", nullptr}}));
  auto progress = host.channel_messages(download);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"id", download}, {"channel", 7}, {"message", 100}}));

  const int apply = host.call("derudav_apply_update", Json{{"accessId", access_id}, {"version", "0.7.0"}});
  EXPECT_FALSE(host.answer(apply, 3s).has_value()) << "the process ends instead of answering";
  EXPECT_EQ(host.close_and_wait(), 0);

  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  auto arguments = lines_of(record);
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(fs::path(arguments[0]).filename(), "quarvel-installer");
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
            (std::vector<std::string>{"--passive", "--resource-dir", work.string()}))
      << "the passive switch, then the host's own arguments";
  fs::remove_all(fs::path(arguments[0]).parent_path());
}

}  // namespace
}  // namespace quarvel::test
