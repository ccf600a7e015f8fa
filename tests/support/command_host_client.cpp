/*
 * Spawns the command host tool with pipes on its stdin and stdout, sends it newline-delimited JSON
 * requests numbered by a running id, and keeps every line it writes back. Reading happens only
 * inside the waiting methods: answer, the wait_for_* calls and close_and_wait. These poll until a
 * deadline and append each parsed line to lines_ and its raw text to raw_lines_ at the same index.
 * Queries such as channel_messages and events scan only what has been read so far. Closing stdin
 * is followed by a bounded wait, then SIGKILL.
 */
#include "support/command_host_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

namespace quarvel::test {
namespace {

bool same_id(const Json& line, int id) { return line.contains("id") && line["id"] == Json(id); }

}  // namespace

CommandHostClient::CommandHostClient(std::vector<std::string> args, std::optional<std::filesystem::path> stderr_file) {
  // A host that died must fail the test, not kill it through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // Both pipes are close-on-exec, but the dup2 copies on the child's stdin and stdout lose that
  // flag, so the child keeps no other pipe ends.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (stderr_file) {
    // Truncated and readable only by its owner. Without a file, the child shares this process's
    // stderr.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }

  std::string exe = (tools_dir() / "quarvel-command-host").string();
  // argv[0] is the executable path. The pointers point into exe and args, which stay alive until
  // posix_spawn returns.
  std::vector<char*> argv{exe.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so a dead host shows as end of file on from_host_.
  close(in[0]);
  close(out[1]);
  to_host_ = in[1];
  from_host_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + exe);
  }
}

CommandHostClient::~CommandHostClient() {
  close_and_wait();
  if (from_host_ >= 0) close(from_host_);
}

void CommandHostClient::send_line(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  // Loops over partial writes. A write error or closed pipe drops the rest of the line, and that
  // shows up later as a missing answer.
  while (to_host_ >= 0 && done < text.size()) {
    ssize_t n = write(to_host_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int CommandHostClient::call(const std::string& cmd, const Json& args, const std::optional<Json>& caller) {
  int id = next_id_++;
  Json line{{"id", id}, {"cmd", cmd}, {"args", args}};
  if (caller) line["caller"] = *caller;
  send_line(write_json(line));
  return id;
}

int CommandHostClient::host(const std::string& op, const Json& fields) {
  int id = next_id_++;
  Json line = fields.is_object() ? fields : Json::object();
  line["id"] = id;
  line["host"] = op;
  send_line(write_json(line));
  return id;
}

std::optional<Json> CommandHostClient::answer(int id, Millis wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The scan starts from 0 on each call, so an answer read during an earlier wait is still found.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      const Json& line = lines_[seen];
      // Only a line with ok, okBytes or err counts as the answer; channel lines with the same id
      // are passed over.
      if (same_id(line, id) && (line.contains("ok") || line.contains("okBytes") || line.contains("err"))) {
        return line;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // A poll that times out returns nothing and the deadline is checked again, while end of stream
    // gives up at once.
    if (read_some(deadline) == Read::ended) return std::nullopt;
  }
}

std::optional<Json> CommandHostClient::run(const std::string& cmd, const Json& args,
                                           const std::optional<Json>& caller) {
  return answer(call(cmd, args, caller));
}

std::vector<Json> CommandHostClient::channel_messages(int id) const {
  std::vector<Json> found;
  for (const auto& line : lines_) {
    if (same_id(line, id) && line.contains("channel")) found.push_back(line);
  }
  return found;
}

std::vector<std::string> CommandHostClient::channel_texts(int id) const {
  // The host writes {"id":ID,"channel":N,"message":TEXT}: the text runs to the last brace.
  static constexpr std::string_view kMember = ",\"message\":";
  std::vector<std::string> found;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!same_id(lines_[i], id) || !lines_[i].contains("channel")) continue;
    const std::string& raw = raw_lines_[i];
    const auto at = raw.find(kMember);
    if (at == std::string::npos || raw.empty() || raw.back() != '}') continue;
    found.push_back(raw.substr(at + kMember.size(), raw.size() - 1 - (at + kMember.size())));
  }
  return found;
}

bool CommandHostClient::wait_for_channel_messages(int id, std::size_t count, Millis wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (channel_messages(id).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (read_some(deadline) == Read::ended) return channel_messages(id).size() >= count;
  }
}

std::vector<Json> CommandHostClient::events() const {
  std::vector<Json> found;
  for (const auto& line : lines_) {
    if (line.contains("event")) found.push_back(line);
  }
  return found;
}

bool CommandHostClient::wait_for_events(const std::string& name, std::size_t count, Millis wait) {
  const auto named = [&] {
    std::size_t seen = 0;
    for (const Json& event : events()) seen += event["event"] == name ? 1 : 0;
    return seen;
  };
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (named() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (read_some(deadline) == Read::ended) return named() >= count;
  }
}

CommandHostClient::Read CommandHostClient::read_some(std::chrono::steady_clock::time_point deadline) {
  if (from_host_ < 0) return Read::ended;
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  pollfd fd{from_host_, POLLIN, 0};
  int ready = poll(&fd, 1, static_cast<int>(std::max<Millis::rep>(0, left.count())));
  if (ready <= 0) return Read::nothing;
  char buffer[65536];
  ssize_t n = read(from_host_, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR ? Read::nothing : Read::ended;
  // End of file closes the read end and sets it to -1, so later reads report ended without
  // polling.
  if (n == 0) {
    close(from_host_);
    from_host_ = -1;
    return Read::ended;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  // Splits off complete lines only. For pending "a\nb", line "a" is stored and "b" waits for the
  // next read.
  for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
    auto parsed = parse_json(std::string_view(pending_).substr(start, end - start));
    // A line that is not JSON is kept as {"unparsed": text}, so lines_ stays index-aligned with
    // raw_lines_.
    lines_.push_back(parsed ? std::move(*parsed) : Json{{"unparsed", pending_.substr(start, end - start)}});
    raw_lines_.push_back(pending_.substr(start, end - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  return Read::data;
}

int CommandHostClient::close_and_wait(Millis wait) {
  if (to_host_ >= 0) {
    close(to_host_);
    to_host_ = -1;
  }
  if (pid_ < 0) return exit_code_.value_or(-1);
  auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    // Keep reading, so a host writing its last lines never blocks on a full pipe.
    read_some(std::min(deadline, std::chrono::steady_clock::now() + Millis(20)));
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the deadline the host is killed and reaped, and the result is -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_code_ = -1;
      return -1;
    }
  }
  pid_ = -1;
  // Drains output already in the pipe without waiting, so lines written just before exit are kept.
  while (read_some(std::chrono::steady_clock::now()) == Read::data) {
  }
  // A host ended by a signal reports -1, like a killed one.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_code_;
}

}  // namespace quarvel::test
