// A harness for tests only, which misbehaves on request. It reads its first line and
// follows the "script" array in it, step by step; a first line without one (the core's own
// "start") takes the script from the file beside the program named like it plus ".script"
// when there is one. After the script it reads its input to the end and exits 0. Steps (one
// member each):
//   {"send": VALUE}        writes VALUE as one compact JSON line
//   {"raw": TEXT}          writes TEXT's bytes as they are, in one write
//   {"line_of": N}         writes a JSON string line whose JSON is exactly N bytes
//   {"echo_lines": N}      reads N lines, answering each with {"line": TEXT, "type": "echo"}
//   {"measure_lines": N}   reads N lines, answering each with {"bytes": LENGTH, "type": "measured"}
//   {"await": TYPE}        reads lines until one whose "type" is TYPE
//   {"echo": true}         from now on answers every line with its value, re-written compactly
//   {"echo_raw": true}     from now on answers every line with the line itself
//   {"report": true}       sends {"cwd", "environment", "pid", "pipes", "type": "report"}
//   {"grandchild": MODE}   starts a sleeping process, in our process group ("group") or in a
//                          session of its own ("escaped"); sends {"pid", "type": "grandchild"}
//   {"ignore_end": true}   ignores SIGTERM, SIGHUP, SIGINT; reads its input to the end, then
//                          sleeps for ever
//   {"sleep": true}        sleeps for ever without reading
//   {"close_output": true} closes its standard output
//   {"exit": CODE}         exits with CODE
//   {"hold": PATH}         holds until a writer has opened the named pipe PATH and closed it
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/heap_reuse.hpp"
#include "common/json.hpp"

extern char** environ;

namespace {

using quarvel::Json;

class Input {
 public:
  // False at the end of input (a cut-off last line is dropped). The line is a view of the
  // buffer, valid until the next call; its line feed follows it there.
  bool next(std::string_view& line) {
    for (;;) {
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line = std::string_view(buffer_).substr(start_, newline - start_);
        start_ = scanned_ = newline + 1;
        return true;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      const std::size_t old_size = buffer_.size();
      if (buffer_.capacity() - old_size < kChunk) {
        // Doubled as the real harness does, asking for huge pages before the copy.
        std::string grown;
        grown.reserve(std::max(2 * buffer_.capacity(), old_size + kChunk));
        quarvel::prefer_huge_pages(grown.data(), grown.capacity());
        grown.append(buffer_);
        buffer_.swap(grown);
      }
      const std::size_t room = buffer_.capacity() - old_size;
      ssize_t n = 0;
      buffer_.resize_and_overwrite(old_size + room, [&](char* data, std::size_t) {
        while ((n = ::read(STDIN_FILENO, data + old_size, room)) < 0 && errno == EINTR) {
        }
        return old_size + static_cast<std::size_t>(n > 0 ? n : 0);
      });
      if (n <= 0) return false;
    }
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  std::string buffer_;
  std::size_t start_ = 0;    // the next line's first byte
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the next line
};

Json parsed_or_null(std::string_view text) {
  auto value = quarvel::parse_json(text);
  return value ? std::move(*value) : Json();
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send(const Json& value) {
  auto line = quarvel::write_json_within(value, {.spare_bytes = 1});
  line->push_back('\n');
  write_all(*line);
}

[[noreturn]] void sleep_for_ever() {
  for (;;) ::pause();
}

void grandchild(const std::string& mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (mode == "escaped") ::setsid();
    sleep_for_ever();
  }
  send(Json{{"type", "grandchild"}, {"pid", pid}});
}

void report() {
  Json environment = Json::object();
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    const auto equals = text.find('=');
    environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  char cwd[PATH_MAX];
  // The room of the pipes on standard input and output (-1 where they are not pipes).
  const Json pipes{{"input", ::fcntl(STDIN_FILENO, F_GETPIPE_SZ)}, {"output", ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ)}};
  send(Json{{"type", "report"},
            {"pid", ::getpid()},
            {"pipes", pipes},
            {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""},
            {"environment", environment}});
}

void run_step(const Json& step, Input& input) {
  std::string_view line;
  if (step.contains("send")) {
    send(step["send"]);
  } else if (step.contains("raw")) {
    write_all(step["raw"].get<std::string>());
  } else if (step.contains("line_of")) {
    const auto size = step["line_of"].get<std::size_t>();
    write_all("\"" + std::string(size - 2, 'a') + "\"\n");
  } else if (step.contains("echo_lines")) {
    for (int i = step["echo_lines"].get<int>(); i > 0 && input.next(line); --i) {
      send(Json{{"type", "echo"}, {"line", line}});
    }
  } else if (step.contains("measure_lines")) {
    for (int i = step["measure_lines"].get<int>(); i > 0 && input.next(line); --i) {
      send(Json{{"type", "measured"}, {"bytes", line.size()}});
    }
  } else if (step.contains("await")) {
    while (input.next(line)) {
      const Json value = parsed_or_null(line);
      if (value.is_object() && value.value("type", std::string()) == step["await"].get<std::string>()) break;
    }
  } else if (step.contains("echo_raw")) {
    while (input.next(line)) write_all(std::string_view(line.data(), line.size() + 1));  // with its line feed
  } else if (step.contains("echo")) {
    // Read and written as a harness reads and writes: our own reader and writer.
    while (input.next(line)) {
      auto value = quarvel::parse_json(line);
      if (!value) std::_Exit(4);
      send(*value);
    }
  } else if (step.contains("report")) {
    report();
  } else if (step.contains("grandchild")) {
    grandchild(step["grandchild"].get<std::string>());
  } else if (step.contains("ignore_end")) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    while (input.next(line)) {
    }
    sleep_for_ever();
  } else if (step.contains("sleep")) {
    sleep_for_ever();
  } else if (step.contains("close_output")) {
    ::close(STDOUT_FILENO);
  } else if (step.contains("hold")) {
    const int pipe = ::open(step["hold"].get<std::string>().c_str(), O_RDONLY);
    if (pipe >= 0) {
      char byte;
      ssize_t n;
      while ((n = ::read(pipe, &byte, 1)) > 0 || (n < 0 && errno == EINTR)) {
      }
      ::close(pipe);
    }
  } else if (step.contains("exit")) {
    std::_Exit(step["exit"].get<int>());
  }
}

}  // namespace

int main() {
  quarvel::keep_large_blocks_for_reuse();  // as the real harness does
  ::signal(SIGPIPE, SIG_IGN);
  Input input;
  std::string_view line;
  if (!input.next(line)) return 0;
  const Json first = parsed_or_null(line);
  Json script = first.is_object() && first.contains("script") ? first["script"] : Json();
  if (script.is_null()) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      std::ifstream file(std::string(self, static_cast<std::size_t>(length)) + ".script");
      std::stringstream text;
      text << file.rdbuf();
      if (file) script = parsed_or_null(text.str());
    }
  }
  if (script.is_array()) {
    for (const Json& step : script) run_step(step, input);
  }
  while (input.next(line)) {
  }
  return 0;
}
