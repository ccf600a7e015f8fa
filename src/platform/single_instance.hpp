#pragma once
// One running application per user and identifier. The first start holds a lock file
// and listens on a Unix socket beside it, in a folder only this user can enter; a later
// start finds the lock taken, connects, writes its arguments and working folder, and
// ends. Both sides check that the other end belongs to the same user.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/owned_fd.hpp"
#include "common/result.hpp"

namespace quarvel {

// A later start of the program, handed over to the running one.
struct SecondStart {
  std::vector<std::string> args;  // without the program path
  std::string working_dir;

  bool operator==(const SecondStart&) const = default;
};

// A notice larger than this is dropped.
inline constexpr std::size_t kMaxSecondStartNotice = 1 << 20;

std::string encode_second_start(const SecondStart& notice);
Result<SecondStart> decode_second_start(std::string_view bytes);

// $XDG_RUNTIME_DIR when it is a folder of this user closed to others; otherwise
// "<tmp>/<identifier>-<uid>", created with mode 0700 and refused when it is not
// a private folder of this user.
Result<std::filesystem::path> single_instance_folder(std::string_view identifier);

// The running application's end: the lock and the listening socket.
class SingleInstanceServer {
 public:
  SingleInstanceServer(OwnedFd lock, OwnedFd listener, std::filesystem::path socket_path);
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

  // Non-blocking; watch it for input.
  int listen_fd() const { return listener_.get(); }
  // The next waiting connection (non-blocking), or an invalid fd when none is waiting
  // or its peer is another user (that connection is closed at once). A failure when it
  // cannot be taken now, such as with no file descriptor left: the connection keeps
  // waiting and the listener stays ready, so stop watching it for a while.
  Result<OwnedFd> accept_same_user();

 private:
  OwnedFd lock_;
  OwnedFd listener_;
  std::filesystem::path socket_path_;
};

struct HandedOver {};
using SingleInstanceClaim = std::variant<std::unique_ptr<SingleInstanceServer>, HandedOver>;

// Becomes the running application, or hands `notice` to the one already running.
// While the lock is held by a start that is not listening yet, connecting is retried
// until `patience` has passed.
Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& folder, std::string_view identifier,
                                                  const SecondStart& notice,
                                                  std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace quarvel
