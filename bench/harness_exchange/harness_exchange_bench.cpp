// The harness line protocol's cost, each figure beside its floor in the same run:
//   - line throughput core -> harness -> core, each program started and answering a short
//     line before the clock starts: the core sends a message and receives it
//     back from an echoing harness (the test harness, which parses and re-writes every
//     line with the reader and writer a harness uses), at 64 KiB and 9 MiB lines; beside
//     it the same framed bytes through /bin/cat, written and read by two threads (target:
//     at least 0.25 of cat), through pipes of the default room and through pipes of the
//     harness's larger room; the same exchange of raw lines with a harness that echoes them
//     unparsed (the pipes and the one-at-a-time exchange without any JSON);
//   - the core's own JSON work (framing and one strict parse, no pipe; target: 600 MiB/s)
//     beside copying the same bytes twice, and beside the reader and writer it replaced;
//   - peak memory of one 9 MiB message through the exchange: the core's heap from building
//     the message to holding it parsed back (target: at most 4 times the message's JSON),
//     and the echoing harness's resident memory above its idle size;
//   - start-up to first message: spawn_harness of Quarvel's harness, "start" out, "model"
//     back; beside it /bin/cat started plainly and contained, one line out and back
//     (target: contained within 2 ms of plain).
// Usage: bench_harness_exchange [RUNS] (default 5; throughput takes the best run,
// start-up the median of 4 x RUNS).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process/child_process.hpp"
#include "common/heap_reuse.hpp"
#include "common/reference_json_reader.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "support/heap_peak.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_harness_exchange: %s\n", text.c_str());
  std::exit(1);
}

// An "sse" message of about `bytes` bytes of JSON whose text mixes ASCII, CJK and
// characters that JSON escapes, as streamed answers do.
Json message_of_size(std::size_t bytes) {
  static const std::string kPattern = "学习笔记 notes: \"quoted\" text,\tline\n第二行 more words 123. ";
  std::string content;
  content.reserve(bytes);  // no room past the text: the memory figure counts the message as it is
  while (content.size() + kPattern.size() < bytes) content += kPattern;
  Json message = sse_message(Json{{"choices", Json::array({{{"delta", {{"content", content}}}, {"index", 0}}})}});
  const std::size_t framed = write_json(message).size();
  if (framed > bytes) {
    // Trim whole pattern copies until it fits.
    const std::size_t excess = framed - bytes;
    const std::size_t cut = (excess / kPattern.size() + 1) * kPattern.size();
    content.resize(content.size() - std::min(cut, content.size()));
    message = sse_message(Json{{"choices", Json::array({{{"delta", {{"content", content}}}, {"index", 0}}})}});
  }
  return message;
}

fs::path install(const fs::path& program, const fs::path& root) {
  const fs::path folder = root / "resources" / "harness";
  fs::create_directories(folder);
  const fs::path harness = folder / "quarvel-harness";
  fs::copy_file(program, harness, fs::copy_options::overwrite_existing);
  return harness;
}

struct Throughput {
  double ours = 0;
  double cat = 0;
  double cat_same_pipes = 0;
  double raw = 0;
  double json_only = 0;
  double copy_floor = 0;
  double json_before = 0;
};

double mib_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

double through_harness(const fs::path& harness_path, const fs::path& data, const Json& message, int lines) {
  auto harness = spawn_harness(harness_path, HarnessLaunch{data});
  if (!harness) die(harness.error());
  if (!sidecar_send(*harness, Json{{"script", Json::array({{{"echo", true}}})}})) die("script not sent");
  // Started and answering before the clock starts: its start-up is measured on its own below.
  if (!sidecar_send(*harness, Json{{"type", "warm"}}) || !sidecar_recv(*harness)) die("no warm-up echo");
  const std::size_t bytes = write_json(message).size() + 1;
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    if (auto sent = sidecar_send(*harness, message); !sent) die(sent.error().text);
    auto back = sidecar_recv(*harness);
    if (!back) die(back.error().text);
  }
  const double seconds = seconds_since(start);
  sidecar_wait(*harness);
  return mib_per_s(bytes * lines, seconds);
}

// Where one exchange's time goes, seen from the core: the steps of sidecar_send and
// sidecar_recv timed one by one (ms per message: the first message a fresh harness
// exchanges, then the median of the others). The wait for the reply holds the harness's
// reading, parsing and writing, and both pipe crossings but the part of the first that
// overlaps the write. The first message also faults in every page both processes touch.
struct ExchangeSteps {
  double first = 0;
  double frame = 0;
  double write = 0;
  double reply = 0;
  double parse = 0;
};

ExchangeSteps exchange_steps(const fs::path& harness_path, const fs::path& data, const Json& message, int lines) {
  auto harness = spawn_harness(harness_path, HarnessLaunch{data});
  if (!harness) die(harness.error());
  if (!sidecar_send(*harness, Json{{"script", Json::array({{{"echo", true}}})}})) die("script not sent");
  const Deadline deadline = Clock::now() + std::chrono::minutes(5);
  std::vector<double> frame, write, reply, parse;
  double steps_first = 0;
  for (int i = 0; i < lines; ++i) {
    auto at = Clock::now();
    auto lap = [&at](std::vector<double>& into) {
      const auto now = Clock::now();
      into.push_back(std::chrono::duration<double, std::milli>(now - at).count());
      at = now;
    };
    auto framed = frame_message(message);
    if (!framed) die("frame failed");
    lap(frame);
    if (!harness->process().write_all(*framed, deadline)) die("write failed");
    lap(write);
    auto line = harness->process().read_line(kMaxSidecarJsonBytes, deadline);
    if (!line) die("read failed");
    lap(reply);
    if (!parse_json(*line)) die("parse failed");
    lap(parse);
    if (i == 0) {
      steps_first = frame.back() + write.back() + reply.back() + parse.back();
      frame.clear();
      write.clear();
      reply.clear();
      parse.clear();
    }
  }
  sidecar_wait(*harness);
  auto median_of = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {steps_first, median_of(frame), median_of(write), median_of(reply), median_of(parse)};
}

double raw_through_harness(const fs::path& harness_path, const fs::path& data, const std::string& frame, int lines) {
  auto harness = spawn_harness(harness_path, HarnessLaunch{data});
  if (!harness) die(harness.error());
  if (!sidecar_send(*harness, Json{{"script", Json::array({{{"echo_raw", true}}})}})) die("script not sent");
  const Deadline deadline = Clock::now() + std::chrono::minutes(5);
  if (!harness->process().write_all("{}\n", deadline) || !harness->process().read_line(16, deadline)) {
    die("no warm-up echo");
  }
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    if (!harness->process().write_all(frame, deadline)) die("raw write failed");
    if (!harness->process().read_line(kMaxSidecarJsonBytes, deadline)) die("raw read failed");
  }
  const double seconds = seconds_since(start);
  sidecar_wait(*harness);
  return mib_per_s(frame.size() * lines, seconds);
}

// pipe_capacity: none for the system's default room, else as the harness's pipes have.
double through_cat(const std::string& frame, int lines, std::optional<std::size_t> pipe_capacity) {
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.pipe_capacity = pipe_capacity;
  auto cat = spawn(spec);
  if (!cat) die(cat.error());
  const Deadline deadline = Clock::now() + std::chrono::minutes(5);
  if (!cat->write_all("{}\n", deadline) || !cat->read_line(16, deadline)) die("cat did not answer");
  const auto start = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < lines; ++i) {
      if (!cat->write_all(frame, deadline)) die("cat write failed");
    }
  });
  for (int i = 0; i < lines; ++i) {
    if (!cat->read_line(kMaxSidecarJsonBytes, deadline)) die("cat read failed");
  }
  const double seconds = seconds_since(start);
  writer.join();
  return mib_per_s(frame.size() * lines, seconds);
}

double json_only(const Json& message, int lines) {
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < lines; ++i) {
    auto frame = frame_message(message);
    if (!frame) die("frame failed");
    bytes += frame->size();
    if (!parse_json(std::string_view(*frame).substr(0, frame->size() - 1))) die("parse failed");
  }
  return mib_per_s(bytes, seconds_since(start));
}

// The floor of the JSON work: the same bytes copied as many times as framing and parsing
// touch them (written once, read once into a value).
double copied_twice(const std::string& frame, int lines) {
  std::string written(frame.size(), '\0');
  std::string read(frame.size(), '\0');
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    std::memcpy(written.data(), frame.data(), frame.size());
    std::memcpy(read.data(), written.data(), written.size());
    asm volatile("" : : "r"(read.data()) : "memory");
  }
  return mib_per_s(frame.size() * static_cast<std::size_t>(lines), seconds_since(start));
}

// The same JSON work with the reader and writer this replaced (nlohmann's own).
double json_before(const Json& message, int lines) {
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < lines; ++i) {
    std::string frame = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    frame.push_back('\n');
    bytes += frame.size();
    if (!test::reference_parse_json(std::string_view(frame).substr(0, frame.size() - 1))) die("parse failed");
  }
  return mib_per_s(bytes, seconds_since(start));
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

struct MessageMemory {
  double message_mib = 0;
  double core_peak_mib = 0;
  double harness_peak_mib = 0;
};

// One message of `bytes` through the exchange: the core's heap peak from before the message
// is built until it is held parsed back, and the echoing harness's resident peak above
// what it held idle.
MessageMemory message_memory(const fs::path& harness_path, const fs::path& data, std::size_t bytes) {
  auto harness = spawn_harness(harness_path, HarnessLaunch{data});
  if (!harness) die(harness.error());
  if (!sidecar_send(*harness, Json{{"script", Json::array({{{"echo", true}}})}})) die("script not sent");
  if (!sidecar_send(*harness, Json{{"type", "warm"}}) || !sidecar_recv(*harness)) die("no warm-up echo");
  const long idle_kib = status_kib(harness->pid(), "VmRSS:");
  MessageMemory memory;
  const std::size_t live = quarvel::bench::start_heap_peak();
  {
    const Json message = message_of_size(bytes);
    memory.message_mib = static_cast<double>(write_json(message).size()) / (1 << 20);
    quarvel::bench::start_heap_peak();  // the measuring copy above is not the exchange's
    if (auto sent = sidecar_send(*harness, message); !sent) die(sent.error().text);
    auto back = sidecar_recv(*harness);
    if (!back) die(back.error().text);
    memory.core_peak_mib = quarvel::bench::heap_peak_mib_since(live);
  }
  memory.harness_peak_mib = static_cast<double>(status_kib(harness->pid(), "VmHWM:") - idle_kib) / 1024.0;
  sidecar_wait(*harness);
  return memory;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double harness_start_ms(const fs::path& harness_path, const fs::path& data) {
  const Json start_line = start_message(Json::parse(R"([{"content":"你是学习助手。","role":"system"},{"content":"你好","role":"user"}])"),
                                        Json::array());
  const auto start = Clock::now();
  auto harness = spawn_harness(harness_path, HarnessLaunch{data});
  if (!harness) die(harness.error());
  if (!sidecar_send(*harness, start_line)) die("start not sent");
  auto model = sidecar_recv(*harness);
  const double ms = ms_since(start);
  if (!model || (*model)["type"] != "model") die("no model request");
  sidecar_wait(*harness);
  return ms;
}

double cat_start_ms(bool contained) {
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.contain_descendants = contained;
  const auto start = Clock::now();
  auto cat = spawn(spec);
  if (!cat) die(cat.error());
  const Deadline deadline = Clock::now() + std::chrono::seconds(30);
  if (!cat->write_all("{}\n", deadline) || !cat->read_line(16, deadline)) die("cat did not answer");
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::keep_large_blocks_for_reuse();  // as the application's main does
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/quarvel-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path root = pattern;
  const fs::path data = root / "data";
  const fs::path echo_harness = install(QUARVEL_TEST_HARNESS_EXE, root / "echo");
  const fs::path product_harness = install(QUARVEL_HARNESS_EXE, root / "product");

  struct Size {
    const char* name;
    std::size_t bytes;
    int lines;
  };
  const Size sizes[] = {{"64 KiB", 64 * 1024, 400}, {"9 MiB", kMaxSidecarJsonBytes, 6}};
  std::vector<Throughput> results;
  for (const Size& size : sizes) {
    const Json message = message_of_size(size.bytes);
    const std::string frame = *frame_message(message);
    Throughput best;
    for (int run = 0; run < runs; ++run) {
      best.ours = std::max(best.ours, through_harness(echo_harness, data, message, size.lines));
      best.cat = std::max(best.cat, through_cat(frame, size.lines, std::nullopt));
      best.cat_same_pipes = std::max(best.cat_same_pipes, through_cat(frame, size.lines, kHarnessPipeCapacity));
      best.raw = std::max(best.raw, raw_through_harness(echo_harness, data, frame, size.lines));
      best.json_only = std::max(best.json_only, json_only(message, size.lines));
      best.copy_floor = std::max(best.copy_floor, copied_twice(frame, size.lines));
      best.json_before = std::max(best.json_before, json_before(message, std::max(1, size.lines / 10)));
    }
    results.push_back(best);
  }
  std::printf("line throughput core -> harness -> core (MiB/s, best of %d runs; target: ratio >= 0.25)\n", runs);
  std::printf("  (cat: through pipes of the default room; cat 1M: through pipes of the harness's room)\n");
  std::printf("  %-7s %6s %10s %10s %7s %10s %7s %12s\n", "line", "lines", "harness", "cat", "ratio", "cat 1M", "ratio",
              "raw lines");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Throughput& best = results[i];
    std::printf("  %-7s %6d %10.0f %10.0f %7.2f %10.0f %7.2f %12.0f\n", sizes[i].name, sizes[i].lines, best.ours,
                best.cat, best.ours / best.cat, best.cat_same_pipes, best.ours / best.cat_same_pipes, best.raw);
  }
  std::printf("the core's JSON work alone: frame + strict parse, no pipe (MiB/s, best of %d; target: >= 600)\n", runs);
  std::printf("  %-7s %10s %26s %28s\n", "line", "ours", "floor: the bytes copied x2", "before: nlohmann + reference");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Throughput& best = results[i];
    std::printf("  %-7s %10.0f %26.0f %28.0f\n", sizes[i].name, best.json_only, best.copy_floor, best.json_before);
  }

  {
    const int lines = 1 + 5 * runs;
    const ExchangeSteps steps = exchange_steps(echo_harness, data, message_of_size(kMaxSidecarJsonBytes), lines);
    const double total = steps.frame + steps.write + steps.reply + steps.parse;
    std::printf("one 9 MiB exchange step by step, seen from the core (ms; a fresh harness's first message, then\n"
                "the median of the next %d)\n", lines - 1);
    std::printf("  first message %.1f\n", steps.first);
    std::printf("  then: frame %.1f + write (harness reading) %.1f + wait for the reply %.1f + parse %.1f = %.1f"
                " (%.0f MiB/s)\n", steps.frame, steps.write, steps.reply, steps.parse, total,
                static_cast<double>(kMaxSidecarJsonBytes) / (1 << 20) / (total / 1000));
  }

  const MessageMemory memory = message_memory(echo_harness, data, kMaxSidecarJsonBytes);
  std::printf("one 9 MiB message through the exchange (%.2f MiB of JSON)\n", memory.message_mib);
  std::printf("  core heap peak, message built to message parsed back   %7.2f MiB = %4.2f x the message (target: <= 4)\n",
              memory.core_peak_mib, memory.core_peak_mib / memory.message_mib);
  std::printf("  echoing harness, resident peak above idle              %7.2f MiB = %4.2f x the message\n",
              memory.harness_peak_mib, memory.harness_peak_mib / memory.message_mib);

  std::vector<double> harness_ms, cat_ms, contained_cat_ms;
  for (int run = 0; run < 4 * runs; ++run) {
    harness_ms.push_back(harness_start_ms(product_harness, data));
    cat_ms.push_back(cat_start_ms(false));
    contained_cat_ms.push_back(cat_start_ms(true));
  }
  std::printf("start-up to first message (ms, median of %d)\n", 4 * runs);
  std::printf("  quarvel-harness (spawn_harness, \"start\" -> \"model\")  %6.2f\n", median(harness_ms));
  std::printf("  /bin/cat, contained, one line out and back           %6.2f\n", median(contained_cat_ms));
  std::printf("  /bin/cat, plain, one line out and back               %6.2f\n", median(cat_ms));
  std::printf("  contained above plain                                %6.2f   (target: within 2)\n",
              median(contained_cat_ms) - median(cat_ms));

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
