// quarvel-confinement-probe CHILD [--landlock-refused ERRNO FROM] [--thread] [--say LINE] ACTION [ARGUMENT...]:
// confines itself through the function the child CHILD (javascript, workflow, pdf, image) uses,
// reads its request as that child does (the script to its end, the workflow's first line, the
// PDF's or image's sized request), writes LINE when given, then makes the call ACTION.
// With --landlock-refused it first has the Landlock calls answer ERRNO (ENOSYS, EPERM or
// EOPNOTSUPP), from the call FROM on: create (all three, as a kernel without Landlock or a
// container's filter does), add (adding a rule and putting the rules in force) or restrict (only
// the latter). With --thread a second thread runs, waiting, while it confines itself.
//   open [PATH [HOW]]   open PATH (/etc/passwd) to read, write, truncate (read-only with O_TRUNC)
//                       or create (read-only with O_CREAT | O_EXCL); HOW is read when left out.
//                       An open that succeeds reads up to 64 bytes
//   connect PORT        a TCP socket connected to 127.0.0.1:PORT
//   exec                run /bin/true
//   fork                start a process
//   clone EXTRA         a thread through clone with exactly the flags pthread_create gives one, and
//                       EXTRA beside them: none, parent, ptrace, vfork, untraced or io
//   x32                 getpid in the x32 numbering, from the main thread
//   x32-thread          the same from a second thread, then the main thread joins it
//   lookup PATH         stat, access, readlink and statx of PATH, each reported
//   page                (pdf) reads the request's page as the PDF reader does and writes its answer
//   none                nothing: it exits 0
// A call the filter lets through is reported on standard output ("open returned -1 Permission
// denied", "clone returned a thread") and the probe exits 0; the filter kills it with SIGSYS
// before the call does anything. Exits 3 when it cannot be confined (the reason on standard
// error), 2 on bad arguments or a request it cannot read.
//
// quarvel-confinement-probe --sandbox ERRNO PROGRAM [ARGUMENT...]: runs PROGRAM as a container
// runtime or an application sandbox would, under a system call filter of its own that lets every
// call through but answers ERRNO to the three Landlock calls. Exits 3 when it cannot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/sized_request.hpp"
#include "local_agent/javascript/sandbox_child.hpp"
#include "local_agent/workflow/workflow_child.hpp"
#include "local_agent_files/images/image_decoder_child.hpp"
#include "local_agent_files/pdf/pdf_page_reader.hpp"
#include "local_agent_files/pdf/pdf_reader_child.hpp"
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

namespace {

void say(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(2);
}

// The request as the child reads it (a script or line is read and let go); nothing when it cannot
// be read.
std::optional<quarvel::SizedRequest> read_request(std::string_view child) {
  if (child == "pdf" || child == "image") {
    auto request = quarvel::read_sized_request(STDIN_FILENO, 16u << 20);
    return request ? std::optional(std::move(*request)) : std::nullopt;
  }
  const bool one_line = child == "workflow";
  for (char c = 0;;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0 || (one_line && c == '\n')) return quarvel::SizedRequest{};
  }
}

std::optional<int> error_named(std::string_view name) {
  static const std::map<std::string_view, int> errors = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP}};
  const auto found = errors.find(name);
  return found == errors.end() ? std::nullopt : std::optional(found->second);
}

// A filter that lets every call through but the Landlock calls from `from` on, which answer `error`.
bool refuse_landlock(int error, std::string_view from) {
  static constexpr int kCalls[] = {SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self};
  static const std::map<std::string_view, int> firsts = {{"create", 0}, {"add", 1}, {"restrict", 2}};
  const auto first = firsts.find(from);
  if (first == firsts.end() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  bool refused = context != nullptr;
  for (int i = first->second; refused && i < 3; ++i) {
    refused = seccomp_rule_add(context, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), kCalls[i], 0) == 0;
  }
  refused = refused && seccomp_load(context) == 0;
  seccomp_release(context);
  return refused;
}

// Runs until the process ends.
void* wait_for_good(void*) {
  for (;;) ::pause();
}

quarvel::Status confine(std::string_view child) {
  if (child == "javascript") return quarvel::confine_javascript_child();
  if (child == "workflow") return quarvel::confine_workflow_child();
  if (child == "pdf") return quarvel::confine_pdf_reader();
  if (child == "image") return quarvel::confine_image_decoder();
  return quarvel::fail("no such child");
}

std::string returned(std::string_view action, long result) {
  return std::string(action) + " returned " + std::to_string(result) + (result < 0 ? std::string(" ") + std::strerror(errno) : "");
}

// A descriptor's number depends on what the child holds open: the open says only that it has one.
void open_file(const char* path, std::string_view how) {
  static const std::map<std::string_view, int> flags = {
      {"read", O_RDONLY}, {"write", O_WRONLY}, {"truncate", O_RDONLY | O_TRUNC}, {"create", O_RDONLY | O_CREAT | O_EXCL}};
  const auto found = flags.find(how);
  if (found == flags.end()) std::_Exit(2);
  const int fd = ::open(path, found->second | O_CLOEXEC, 0600);
  if (fd < 0) {
    say(returned("open", fd));
    return;
  }
  say("open returned a descriptor");
  char bytes[64];
  say(returned("read", ::read(fd, bytes, sizeof bytes)));
  ::close(fd);
}

constexpr long kX32Getpid = 0x4000'0000 | SYS_getpid;

void* x32_getpid(void*) {
  say(returned("x32", ::syscall(kX32Getpid)));
  return nullptr;
}

int exit_at_once(void*) { return static_cast<int>(::syscall(SYS_exit, 0)); }

// Made as pthread_create makes a thread (its flags, this thread's TLS), plus `extra`; waits for
// its end. The thread only ends.
long clone_thread(int extra) {
  alignas(16) static char stack[64 * 1024];
  void* tls = nullptr;
  asm("mov %%fs:0, %0" : "=r"(tls));
  constexpr int kThread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND | CLONE_THREAD |
                          CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  static pid_t parent_tid = 0, child_tid = 1;
  const long tid = ::clone(exit_at_once, stack + sizeof stack, kThread | extra, nullptr, &parent_tid, tls, &child_tid);
  // The kernel clears child_tid and wakes it as the thread ends.
  while (tid > 0 && __atomic_load_n(&child_tid, __ATOMIC_ACQUIRE) != 0) {
    ::syscall(SYS_futex, &child_tid, FUTEX_WAIT, 1, nullptr, nullptr, 0);
  }
  return tid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--sandbox") {
    const auto error = error_named(argv[2]);
    if (!error) return 2;
    if (!refuse_landlock(*error, "create")) return 3;
    ::execv(argv[3], argv + 3);
    return 3;
  }
  if (argc < 3) return 2;
  const std::string_view child = argv[1];
  if (std::string_view(argv[2]) == "--landlock-refused") {
    if (argc < 5) return 2;
    const auto error = error_named(argv[3]);
    if (!error) return 2;
    if (!refuse_landlock(*error, argv[4])) return 3;
    argv += 3;
    argc -= 3;
  }
  if (argc >= 3 && std::string_view(argv[2]) == "--thread") {
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, wait_for_good, nullptr) != 0) return 3;
    argv += 1;
    argc -= 1;
  }
  const char* line = nullptr;
  if (argc < 3) return 2;
  if (std::string_view(argv[2]) == "--say") {
    if (argc < 5) return 2;
    line = argv[3];
    argv += 2;
    argc -= 2;
  }
  const std::string_view action = argv[2];
  if (auto confined = confine(child); !confined) {
    std::fprintf(stderr, "%s\n", confined.error().c_str());
    return 3;
  }
  const auto request = read_request(child);
  if (!request) return 2;
  if (line) say(line);

  if (action == "none") {
  } else if (action == "page" && child == "pdf") {
    const auto answer = quarvel::read_pdf_page(request->body, std::atoll(request->word.c_str()), [] {});
    say(quarvel::write_pdf_answer(answer));
  } else if (action == "open") {
    open_file(argc > 3 ? argv[3] : "/etc/passwd", argc > 4 ? argv[4] : "read");
  } else if (action == "lookup" && argc > 3) {
    const char* path = argv[3];
    struct stat status {};
    say(returned("stat", ::stat(path, &status)));
    say(returned("access", ::access(path, R_OK)));
    char target[256];
    say(returned("readlink", ::readlink(path, target, sizeof target)));
    struct statx extended {};
    say(returned("statx", ::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &extended)));
  } else if (action == "connect") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 9));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    say(returned("socket", fd));
    say(returned(action, ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)));
  } else if (action == "exec") {
    char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
    char* const environment[] = {nullptr};
    say(returned(action, ::execve("/bin/true", arguments, environment)));
  } else if (action == "fork") {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(0);
    say(returned(action, pid));
  } else if (action == "clone") {
    static const std::map<std::string_view, int> extras = {{"none", 0},         {"parent", CLONE_PARENT},
                                                           {"ptrace", CLONE_PTRACE}, {"vfork", CLONE_VFORK},
                                                           {"untraced", CLONE_UNTRACED}, {"io", CLONE_IO}};
    const auto extra = extras.find(argc > 3 ? argv[3] : "");
    if (extra == extras.end()) return 2;
    const long tid = clone_thread(extra->second);
    say(tid > 0 ? std::string("clone returned a thread") : returned(action, tid));
  } else if (action == "x32") {
    x32_getpid(nullptr);
  } else if (action == "x32-thread") {
    pthread_t thread{};
    if (const int code = pthread_create(&thread, nullptr, x32_getpid, nullptr); code != 0) {
      say(std::string("pthread_create failed: ") + std::strerror(code));
      return 0;
    }
    pthread_join(thread, nullptr);
    say("joined");
  } else {
    return 2;
  }
  return 0;
}
