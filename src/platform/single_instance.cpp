/*
 * Keeps one running copy per user and identifier. claim_single_instance tries a non-blocking
 * exclusive flock on "<identifier>.lock"; on success it listens on "<identifier>.sock" beside it
 * and returns a SingleInstanceServer holding both. A start that finds the lock taken connects
 * instead, checks the peer's uid, writes its notice as JSON and returns HandedOver. The server
 * checks the uid of incoming connections the same way, and its destructor removes the socket file
 * while the lock is still held.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/json.hpp"

namespace quarvel {
namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A folder of ours that nobody else may enter; a link is never followed.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  // Mode bits 077 are the group and other permissions; any of them set, or another owner, refuses
  // the folder.
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must also hold the terminating zero, so a path of exactly its size is refused too.
  if (text.size() >= sizeof(address.sun_path)) return fail("the single-instance socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  // SO_PEERCRED gives the uid of the process at the other end; a failed query counts as a
  // different user.
  return peer.uid == ::getuid();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("cannot hand the start over"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<OwnedFd> listen_on(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(system_error("cannot create the single-instance socket"));
  // A socket left by a run that ended without cleaning up; we hold the lock, so it is dead.
  ::unlink(path.c_str());
  // A umask of 077 during bind makes the socket file accessible to this user only; the old mask
  // comes back right after.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(old_mask);
  if (bound != 0) return fail(system_error("cannot bind " + path.string()));
  if (::listen(listener.get(), 16) != 0) return fail(system_error("cannot listen on " + path.string()));
  return listener;
}

// Connects to the running start; an invalid fd while nobody listens yet.
Result<OwnedFd> connect_to(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(system_error("cannot create a socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // ENOENT, ECONNREFUSED and EAGAIN count as nobody listening yet, which the caller retries;
    // other errors fail at once.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return OwnedFd();
    return fail(system_error("cannot reach the running instance"));
  }
  if (!peer_is_same_user(fd.get())) return fail("the single-instance socket belongs to another user");
  return fd;
}

}  // namespace

std::string encode_second_start(const SecondStart& notice) {
  // The object has two members: "args", an array of texts, and "cwd", a text. decode_second_start
  // reads these two and ignores any others.
  return write_json(Json{{"args", notice.args}, {"cwd", notice.working_dir}});
}

Result<SecondStart> decode_second_start(std::string_view bytes) {
  if (bytes.size() > kMaxSecondStartNotice) return fail("the second-start notice is too large");
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return fail("the second-start notice is not a JSON object");
  SecondStart notice;
  auto args = parsed->find("args");
  auto cwd = parsed->find("cwd");
  if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string()) {
    return fail("the second-start notice lacks \"args\" or \"cwd\"");
  }
  // One non-text element refuses the whole notice rather than dropping that element.
  for (const auto& arg : *args) {
    if (!arg.is_string()) return fail("the second-start arguments must be texts");
    notice.args.push_back(arg.get<std::string>());
  }
  notice.working_dir = cwd->get<std::string>();
  return notice;
}

Result<std::filesystem::path> single_instance_folder(std::string_view identifier) {
  // The runtime folder is used only when the variable is absolute and the folder passes the
  // private-folder check; otherwise the fallback below applies.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (is_private_folder(runtime)) return std::filesystem::path(runtime);
  }
  const char* tmp = std::getenv("TMPDIR");
  // A relative or unset TMPDIR falls back to /tmp; e.g. identifier "app" for uid 1000 gives
  // "/tmp/app-1000".
  const std::filesystem::path base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  const auto folder = base / (std::string(identifier) + "-" + std::to_string(::getuid()));
  // An existing folder is accepted here, then judged by the same private check, so one owned by
  // someone else or open to others is refused.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(system_error("cannot create " + folder.string()));
  }
  if (!is_private_folder(folder)) return fail(folder.string() + " is not a private folder of this user");
  return folder;
}

SingleInstanceServer::SingleInstanceServer(OwnedFd lock, OwnedFd listener, std::filesystem::path socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

SingleInstanceServer::~SingleInstanceServer() {
  // Still under the lock, so the socket is ours to remove.
  ::unlink(socket_path_.c_str());
}

Result<OwnedFd> SingleInstanceServer::accept_same_user() {
  for (;;) {
    OwnedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      // A peer that gave up before we took it; the next one may be waiting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return OwnedFd();
      return fail(system_error("cannot accept a later start"));
    }
    // A connection from another user is closed when its OwnedFd leaves scope, and the loop looks
    // for the next.
    if (peer_is_same_user(connection.get())) return connection;
  }
}

Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& folder, std::string_view identifier,
                                                  const SecondStart& notice, std::chrono::milliseconds patience) {
  const auto lock_path = folder / (std::string(identifier) + ".lock");
  const auto socket_path = folder / (std::string(identifier) + ".sock");
  OwnedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(system_error("cannot open " + lock_path.string()));

  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other start
  // to end.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    auto listener = listen_on(socket_path);
    if (!listener) return fail(listener.error());
    return SingleInstanceClaim(
        std::make_unique<SingleInstanceServer>(std::move(lock), std::move(*listener), socket_path));
  }
  if (errno != EWOULDBLOCK) return fail(system_error("cannot lock " + lock_path.string()));

  // The start holding the lock may not be listening yet, so connecting is retried every 20 ms
  // until patience ends. The default five seconds allows at most about 250 tries.
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto connection = connect_to(socket_path);
    if (!connection) return fail(connection.error());
    // A valid fd means a listener answered and passed the uid check; the notice is written and
    // this start reports that it handed over.
    if (connection->valid()) {
      if (auto sent = write_all(connection->get(), encode_second_start(notice)); !sent) return fail(sent.error());
      return SingleInstanceClaim(HandedOver{});
    }
    if (std::chrono::steady_clock::now() >= until) return fail("the running instance does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quarvel
