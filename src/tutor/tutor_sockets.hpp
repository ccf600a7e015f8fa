#pragma once
// The one realtime tutor connection of the process. The slot holds the sending ends of the
// open connection (its queue of texts and its close signal); the connection's own task
// holds the receiving ends. Taking the socket out of the slot fires its close signal, which
// ends the task; the task takes its own socket out when it ends by itself.
//
// The slot lock is held only to inspect or replace the slot and to queue one text: never
// across a session gate or a network operation.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "common/guarded.hpp"

namespace quarvel {

inline constexpr std::size_t kTutorQueueCapacity = 16;

// The connection's time limits. Tests shorten them; the program keeps these.
struct TutorLimits {
  std::chrono::milliseconds connect{18'000};  // TCP, TLS and the websocket handshake together
  std::chrono::milliseconds send{5'000};      // writing one queued text
  std::chrono::milliseconds closing{1'000};   // the closing handshake
  std::chrono::milliseconds session_check{1'000};
};

// The outgoing queue and the close signal of one connection, shared by both ends. Safe to
// use from any thread.
class TutorMailbox {
 public:
  TutorMailbox() : queue_(kTutorQueueCapacity) {}

  // Sending end. Queues the text without waiting; false when 16 texts wait or the
  // connection no longer receives.
  [[nodiscard]] bool try_send(std::string text);
  // Sending end: asks the connection to close. Idempotent.
  void signal_close();

  // Receiving end. `wake` runs (on the sending thread) after every queued text and at the
  // close signal; an empty function stops the calls. It must not block.
  void set_waker(std::function<void()> wake);
  std::optional<std::string> try_receive() { return queue_.try_pop(); }
  bool close_signalled() const { return close_.stop_requested(); }
  // Stop is requested when the close signal fires.
  std::stop_token close_token() const { return close_.get_token(); }
  // The connection has ended: later sends fail.
  void stop_receiving() { queue_.close(); }

 private:
  void wake();

  BoundedQueue<std::string> queue_;
  std::stop_source close_;
  std::mutex waker_mutex_;
  std::function<void()> waker_;  // guarded by waker_mutex_
};

// What the slot keeps of the open connection. Dropping it fires the close signal.
class TutorSocket {
 public:
  TutorSocket(std::string id, std::string access_id, std::shared_ptr<TutorMailbox> mailbox)
      : id_(std::move(id)), access_id_(std::move(access_id)), mailbox_(std::move(mailbox)) {}
  TutorSocket(TutorSocket&&) noexcept = default;
  TutorSocket& operator=(TutorSocket&&) = delete;
  TutorSocket(const TutorSocket&) = delete;
  ~TutorSocket() {
    if (mailbox_) mailbox_->signal_close();
  }

  const std::string& id() const { return id_; }
  const std::string& access_id() const { return access_id_; }
  bool matches(std::string_view access_id, std::string_view id) const { return access_id_ == access_id && id_ == id; }
  bool is_for(const TutorMailbox& mailbox) const { return mailbox_.get() == &mailbox; }
  [[nodiscard]] bool try_send(std::string text) { return mailbox_->try_send(std::move(text)); }

 private:
  std::string id_;         // as the page gave it to tutor_open
  std::string access_id_;  // of the session that opened it
  std::shared_ptr<TutorMailbox> mailbox_;
};

// Managed state, created empty at start-up.
struct TutorSockets {
  explicit TutorSockets(TutorLimits connection_limits = {}) : limits(connection_limits) {}

  const TutorLimits limits;
  Guarded<std::optional<TutorSocket>> slot;
};

// Takes the socket out of the slot and closes it when both its accessId and its id equal
// these (byte for byte). Does nothing when the lock is poisoned.
void close_tutor_socket(TutorSockets& sockets, std::string_view access_id, std::string_view id);

// The end of a connection's own task: takes its socket out of the slot if it is still there.
// A newer connection stays, even one that the page opened again under the same ids while
// this one was closing. Does nothing when the lock is poisoned.
void release_tutor_socket(TutorSockets& sockets, const TutorMailbox& mailbox);

// Takes out and closes the open tutor connection, if there is one. Called at sign-out and
// at exit; does nothing when the lock is poisoned.
void close_all_tutor_sockets(TutorSockets& sockets);

}  // namespace quarvel
