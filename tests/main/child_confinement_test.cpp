// The children that read hostile input (the sandbox, the workflow runner, the PDF reader, the
// image decoder) run confined. A probe confines itself through each child's own function and is
// killed by the filter at an open, a socket, an exec and a fork, having done none of them; the
// PDF reader alone may open poppler's data files to read, and is refused or killed at any other
// open, and refuses its path rule beside a second thread. A call in another architecture's
// numbering, from any thread, and a clone with a flag more than a thread's kill the whole process.
// The real children show the filter and no_new_privs in their /proc status while they run, and
// answer as before.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/child_process.hpp"
#include "support/eventually.hpp"
#include "support/path_rules.hpp"
#include "support/pdf_writer.hpp"
#include "support/process_runner.hpp"
#include "support/sanitizer_build.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

struct Probed {
  ExitStatus status;
  std::string output;
};

// The probe confined as `child`, given the request that child reads, making `call`.
Probed probe(const std::string& child, const std::string& call, std::string_view request,
             std::vector<std::string> more = {}) {
  ChildSpec spec;
  spec.program = QUARVEL_CONFINEMENT_PROBE_EXE;
  spec.arguments = {child, call};
  spec.arguments.insert(spec.arguments.end(), more.begin(), more.end());
  spec.stdin_mode = ChildStdio::bytes;
  spec.stdin_bytes = {request};
  auto process = spawn(spec);
  if (!process) {
    ADD_FAILURE() << process.error();
    return {};
  }
  Probed probed;
  if (auto output = process->read_to_end(4096, test::in(20s))) probed.output = *output;
  if (auto status = process->wait(test::in(20s))) probed.status = *status;
  return probed;
}

// A request each child reads whole.
const std::map<std::string, std::string>& requests() {
  static const std::map<std::string, std::string> requests = {
      {"javascript", "1+1"},
      {"workflow", "{\"script\":\"return 1\"}\n"},
      {"pdf", "1 3\nabc"},
      {"image", "png 3\nabc"},
  };
  return requests;
}

void expect_killed(const Probed& probed) {
  EXPECT_EQ(probed.status.signal, SIGSYS);
  EXPECT_FALSE(probed.status.code.has_value());
  // The call never returned: it reports nothing.
  EXPECT_EQ(probed.output, "");
}

// What the probe says when the call returned and it ended of itself.
void expect_returned(const Probed& probed, std::string_view output) {
  EXPECT_EQ(probed.status.code, 0);
  EXPECT_FALSE(probed.status.signal.has_value());
  EXPECT_EQ(probed.output, output);
}

constexpr std::string_view kRefusedOpen = "open returned -1 Permission denied\n";

TEST(ChildConfinement, EachChildsFilterKillsItAtOpenConnectExecAndFork) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  // A loopback listener the connect would reach.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  for (const auto& [child, request] : requests()) {
    SCOPED_TRACE(child);
    // Confined, the probe still reads its request, writes and ends as the child would.
    const Probed calm = probe(child, "--say", request, {"still here", "none"});
    EXPECT_EQ(calm.status.code, 0);
    EXPECT_EQ(calm.output, "still here\n");
    for (const std::string call : {"open", "connect", "exec", "fork"}) {
      SCOPED_TRACE(call);
      const Probed probed = probe(child, call, request, call == "connect" ? std::vector<std::string>{port} : std::vector<std::string>{});
      // The PDF reader's path rule refuses what its filter lets it try (below).
      if (call == "open" && child == "pdf" && test::kernel_has_path_rules()) {
        expect_returned(probed, kRefusedOpen);
      } else {
        expect_killed(probed);
      }
    }
  }
  // Nobody connected.
  EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

// The PDF reader opens files late: poppler's tables of a CJK font that a page names without
// embedding it. It may open files beneath poppler's data folder to read them, and nothing else; the
// other children may open nothing. Without path rules in the kernel, the PDF reader too opens
// nothing.
TEST(ChildConfinement, OnlyThePdfReaderOpensAndOnlyPopplersDataToRead) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  const std::filesystem::path home = std::getenv("HOME");
  const std::string mine = (home / "notes.txt").string();
  std::ofstream(mine) << "the user's own notes\n";
  const std::string table = "/usr/share/poppler/cidToUnicode/Adobe-GB1";
  ASSERT_TRUE(std::filesystem::is_regular_file(table)) << "poppler-data is not installed";
  const bool rules = test::kernel_has_path_rules();

  enum class Outcome { read, refused, killed };
  struct Row {
    const char* name;
    std::string path;
    const char* how;
    Outcome pdf_reader;  // with path rules; without, it is killed
  };
  const std::vector<Row> rows = {
      {"a poppler table, to read", table, "read", Outcome::read},
      {"a poppler table, to write", table, "write", Outcome::killed},
      {"poppler's folder itself", "/usr/share/poppler/cidToUnicode", "read", Outcome::refused},
      {"a way out of poppler's folder", "/usr/share/poppler/../../../etc/passwd", "read", Outcome::refused},
      {"/etc/passwd", "/etc/passwd", "read", Outcome::refused},
      {"a file in HOME", mine, "read", Outcome::refused},
      {"a file in HOME, to write", mine, "write", Outcome::killed},
      {"a file in HOME, truncated", mine, "truncate", Outcome::killed},
      {"a new file in HOME", (home / "new.txt").string(), "create", Outcome::killed},
  };
  for (const auto& [child, request] : requests()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(child + ": " + row.name);
      const Probed probed = probe(child, "open", request, {row.path, row.how});
      const Outcome outcome = child == "pdf" && rules ? row.pdf_reader : Outcome::killed;
      if (outcome == Outcome::read) expect_returned(probed, "open returned a descriptor\nread returned 64\n");
      if (outcome == Outcome::refused) expect_returned(probed, kRefusedOpen);
      if (outcome == Outcome::killed) expect_killed(probed);
    }
  }
  // Nothing was created, and the user's file is as it was. (The flags that would change a file are
  // tried on the user's files only, never on the system's.)
  EXPECT_FALSE(std::filesystem::exists(home / "new.txt"));
  std::ifstream in(mine);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own notes\n");
}

// Where the kernel has no Landlock, or a container's or an application sandbox's filter refuses
// its calls (EPERM, as such filters answer the calls they do not know), the PDF reader has no
// path rules and opens nothing, as the other children: a page in a standard CJK font then ends
// it, where the rule lets it read the page; a page that needs no table reads as ever. The same
// when the rule set is made but adding a rule or putting the rules in force is refused.
TEST(ChildConfinement, WithoutPathRulesThePdfReaderOpensNothing) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  test::PdfOptions options;
  options.standard_cjk_fonts = true;
  const std::string cjk =
      test::pdf_of({test::standard_cjk_text(test::StandardCjkFont::song, 72, 720, 16, "增值税电子普通发票")}, options);
  const std::string plain = test::pdf_of({test::helvetica_text(72, 720, 12, "plain")});
  const auto request_of = [](const std::string& pdf) { return "1 " + std::to_string(pdf.size()) + "\n" + pdf; };

  if (test::kernel_has_path_rules()) {
    const Probed read = probe("pdf", "page", request_of(cjk));
    EXPECT_EQ(read.status.code, 0);
    EXPECT_NE(read.output.find("增值税电子普通发票"), std::string::npos) << read.output;
  }
  struct Refusal {
    const char* name;
    const char* error;
    const char* from;  // the first Landlock call refused
  };
  const std::vector<Refusal> refusals = {
      {"a kernel without Landlock", "ENOSYS", "create"},
      {"Landlock switched off at boot", "EOPNOTSUPP", "create"},
      {"a sandbox's filter", "EPERM", "create"},
      {"a filter that lets only the rule set be made", "EPERM", "add"},
      {"a filter that refuses only putting the rules in force", "EPERM", "restrict"},
      {"a filter that knows only the first call", "ENOSYS", "add"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const std::vector<std::string> refused = {refusal.error, refusal.from};
    const auto then = [&](std::vector<std::string> call) {
      call.insert(call.begin(), refused.begin(), refused.end());
      return call;
    };
    expect_killed(probe("pdf", "--landlock-refused", request_of(cjk), then({"page"})));
    const Probed plain_read = probe("pdf", "--landlock-refused", request_of(plain), then({"page"}));
    expect_returned(plain_read, R"({"pages":1,"text":"plain\n\n\f"})" "\n");
    for (const std::string path : {"/usr/share/poppler/cidToUnicode/Adobe-GB1", "/etc/passwd"}) {
      SCOPED_TRACE(path);
      expect_killed(probe("pdf", "--landlock-refused", request_of(plain), then({"open", path})));
    }
  }
}

// A lookup of a path that only tells of it (fontconfig makes them, late, looking for a font a
// form field needs) answers the PDF reader EPERM whatever is there, with or without path rules:
// it learns nothing of the user's files, not even whether one exists. The other children are
// killed at it.
TEST(ChildConfinement, ThePdfReadersLookupsOfAPathAnswerAlikeWhateverIsThere) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  const std::filesystem::path home = std::getenv("HOME");
  const std::string mine = (home / "notes.txt").string();
  std::ofstream(mine) << "the user's own notes\n";
  std::filesystem::remove(home / "link-to-notes");
  std::filesystem::create_symlink(mine, home / "link-to-notes");
  const std::vector<std::string> paths = {mine, (home / "link-to-notes").string(), (home / "missing.txt").string(),
                                          "/etc/passwd", "/etc/fonts/fonts.conf", "/usr/share/poppler/cidToUnicode/Adobe-GB1"};
  constexpr std::string_view kRefused =
      "stat returned -1 Operation not permitted\n"
      "access returned -1 Operation not permitted\n"
      "readlink returned -1 Operation not permitted\n"
      "statx returned -1 Operation not permitted\n";
  for (const auto& [child, request] : requests()) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(child + ": " + path);
      if (child != "pdf") {
        expect_killed(probe(child, "lookup", request, {path}));
        continue;
      }
      expect_returned(probe(child, "lookup", request, {path}), kRefused);
      expect_returned(probe(child, "--landlock-refused", request, {"EPERM", "create", "lookup", path}), kRefused);
    }
  }
}

// The path rule binds only the thread that puts it in force and those it makes later: a thread
// that already ran would keep every file. The PDF reader's confinement then refuses to go on, and
// the child ends before it reads its input. Without path rules there is no rule to slip: the
// filter binds every thread.
TEST(ChildConfinement, ThePdfReaderRefusesItsPathRuleBesideASecondThread) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  const std::string& request = requests().at("pdf");
  const test::ProcessResult alone = test::run_process(QUARVEL_CONFINEMENT_PROBE_EXE, {"pdf", "none"}, request);
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  const test::ProcessResult beside = test::run_process(QUARVEL_CONFINEMENT_PROBE_EXE, {"pdf", "--thread", "none"}, request);
  if (test::kernel_has_path_rules()) {
    EXPECT_EQ(beside.exit_code, 3);
    EXPECT_EQ(beside.err, "cannot limit the process's file reads: 2 threads run, and the rule would bind only one\n");
  } else {
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
  }
  const test::ProcessResult without_rules = test::run_process(
      QUARVEL_CONFINEMENT_PROBE_EXE, {"pdf", "--landlock-refused", "EPERM", "create", "--thread", "none"}, request);
  EXPECT_EQ(without_rules.exit_code, 0) << without_rules.err;
}

// The engine children make threads: clone with exactly the flags of a thread, nothing more. A
// call in the x32 (or any other) numbering kills the whole process, also from a second thread,
// where it once ended only that thread and the child went on to exit 0.
TEST(ChildConfinement, OtherArchitecturesAndCloneFlagsBeyondAThreadsKillTheProcess) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  struct Row {
    std::vector<std::string> call;
    // What the JavaScript and workflow children say when they go on; nothing: they are killed.
    // The other two children make no thread and are killed at each.
    const char* engine_children_say;
  };
  const std::vector<Row> rows = {
      {{"clone", "none"}, "clone returned a thread\n"},
      {{"clone", "parent"}, nullptr},
      {{"clone", "ptrace"}, nullptr},
      {{"clone", "vfork"}, nullptr},
      {{"clone", "untraced"}, nullptr},
      {{"clone", "io"}, nullptr},
      {{"x32"}, nullptr},
      {{"x32-thread"}, nullptr},
  };
  for (const auto& [child, request] : requests()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(child + ": " + row.call[0] + (row.call.size() > 1 ? " " + row.call[1] : ""));
      const std::vector<std::string> arguments(row.call.begin() + 1, row.call.end());
      const Probed probed = probe(child, row.call[0], request, arguments);
      const bool engine = child == "javascript" || child == "workflow";
      if (engine && row.engine_children_say) {
        expect_returned(probed, row.engine_children_say);
      } else {
        expect_killed(probed);
      }
    }
  }
}

// The fields of a process's status file.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

TEST(ChildConfinement, RunningChildrenShowTheirFilterAndNoNewPrivileges) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  const std::string pdf = test::pdf_of({test::helvetica_text(72, 720, 12, "confined")});
  // A 1 x 1 grey PNG.
  const std::string png(
      "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
      "\x08\x00\x00\x00\x00\x3A\x7E\x9B\x55\x00\x00\x00\x0A\x49\x44\x41\x54\x78\x9C\x63\x68\x00\x00"
      "\x00\x82\x00\x81\x77\xCD\x72\xB6\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
      67);
  struct Row {
    const char* mode;
    std::string input;
    std::string answer_start;
  };
  const std::vector<Row> rows = {
      {"--quarvel-evaluate-js", "6*7", "{\"value\":42}\n"},
      {"--quarvel-workflow", "{\"script\":\"return 6*7\"}\n", "{\"progress\":[],\"value\":42}\n"},
      {"--quarvel-pdf-text", "1 " + std::to_string(pdf.size()) + "\n" + pdf, "parsed\n{\"pages\":1,\"text\":\"confined"},
      {"--quarvel-image-decode", "png " + std::to_string(png.size()) + "\n" + png, "image/png "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    test::ChildProcess child(test::quarvel_exe(), {row.mode});
    ASSERT_TRUE(child.started());
    // The filter comes before the first read of the input.
    ASSERT_TRUE(test::wait_until_reading_stdin(child.pid()));
    const auto status = status_of(child.pid());
    EXPECT_EQ(status.at("Seccomp"), "2");
    EXPECT_EQ(status.at("Seccomp_filters"), "1");
    EXPECT_EQ(status.at("NoNewPrivs"), "1");
    ASSERT_TRUE(child.write(row.input));
    const test::ProcessResult result = child.finish(20s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(row.answer_start)) << result.out;
  }
}

}  // namespace
}  // namespace quarvel
