#pragma once
// Runs the headless command host as a child and talks to it line by line.
// Every wait is bounded; a host that does not end in time is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quarvel::test {

class CommandHostClient {
 public:
  using Millis = std::chrono::milliseconds;
  // Bounds a hang only: on a loaded machine a command that decodes a large picture in a child
  // takes several seconds (seen past 5 s beside five parallel builds).
  static constexpr Millis kDefaultWait{30000};

  // Starts tools/quarvel-command-host with these extra arguments; it inherits the
  // test's private environment (HOME, XDG_*, QUARVEL_PROFILE_DIR) and, unless
  // `stderr_file` names a file to write instead, the test's standard error.
  explicit CommandHostClient(std::vector<std::string> args = {},
                             std::optional<std::filesystem::path> stderr_file = std::nullopt);
  ~CommandHostClient();
  CommandHostClient(const CommandHostClient&) = delete;
  CommandHostClient& operator=(const CommandHostClient&) = delete;

  void send_line(const std::string& line);
  // Sends {"id":N,"cmd":...,"args":...[,"caller":...]} and returns N.
  int call(const std::string& cmd, const Json& args = Json::object(), const std::optional<Json>& caller = {});
  // Sends {"id":N,"host":op, ...fields} and returns N.
  int host(const std::string& op, const Json& fields = Json::object());

  // The answer line of this id ({"id":N,"ok":...} / {"okBytes":...} / {"err":...}),
  // or nullopt when none came in time.
  std::optional<Json> answer(int id, Millis wait = kDefaultWait);
  // call() then answer().
  std::optional<Json> run(const std::string& cmd, const Json& args = Json::object(),
                          const std::optional<Json>& caller = {});

  // Channel messages of call id received so far, as {"channel":..,"message":..} lines.
  std::vector<Json> channel_messages(int id) const;
  // The same messages' JSON texts byte for byte, as the core wrote them.
  std::vector<std::string> channel_texts(int id) const;
  // Waits until call id has received at least `count` channel messages; false when they
  // did not come in time.
  bool wait_for_channel_messages(int id, std::size_t count, Millis wait = kDefaultWait);
  // Window events received so far, as {"event":..,"payload":..} lines.
  std::vector<Json> events() const;
  // Waits until at least `count` window events named `name` have arrived; false when they did
  // not come in time.
  bool wait_for_events(const std::string& name, std::size_t count, Millis wait = kDefaultWait);
  // The host's process id.
  pid_t pid() const { return pid_; }
  // Every line received so far, in order.
  const std::vector<Json>& lines() const { return lines_; }

  // Closes stdin and waits for the exit code; -1 when the host had to be killed.
  int close_and_wait(Millis wait = kDefaultWait);

 private:
  enum class Read { data, nothing, ended };
  // Waits until the deadline for output and reads what is there.
  Read read_some(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  int next_id_ = 1;
  std::string pending_;
  std::vector<Json> lines_;
  std::vector<std::string> raw_lines_;  // the same lines as they came
  std::optional<int> exit_code_;
};

}  // namespace quarvel::test
