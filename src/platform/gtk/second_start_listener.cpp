/*
 * Watches the single-instance server's listening descriptor on the GLib main loop and accepts
 * waiting peers in a loop. Each peer gets a heap Connection with a read watch and a five-second
 * timeout, and whichever fires first ends the connection. A complete notice is decoded and handed
 * to the callback. When accepting fails, the listener stops watching and resumes after
 * back_off_ms.
 */
#include "platform/gtk/second_start_listener.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel {

// One later start talking to us: read until it closes, then decode.
struct SecondStartListener::Connection {
  SecondStartListener* owner;
  OwnedFd fd;
  std::string bytes;
  unsigned watch = 0;
  unsigned timeout = 0;

  // Removes whichever sources are still registered, then frees the connection. Callers zero the id
  // of the source they are returning from, so that source is not removed twice.
  void end() {
    if (watch != 0) g_source_remove(watch);
    if (timeout != 0) g_source_remove(timeout);
    delete this;
  }
};

namespace {

// A later start writes its notice at once; one that stalls is dropped.
constexpr unsigned kNoticeSeconds = 5;

}  // namespace

SecondStartListener::SecondStartListener(std::unique_ptr<SingleInstanceServer> server, Callback on_notice,
                                         unsigned back_off_ms)
    : server_(std::move(server)), on_notice_(std::move(on_notice)), back_off_ms_(back_off_ms) {
  watch();
}

SecondStartListener::~SecondStartListener() {
  if (watch_ != 0) g_source_remove(watch_);
  if (back_off_ != 0) g_source_remove(back_off_);
}

void SecondStartListener::watch() {
  watch_ = g_unix_fd_add(server_->listen_fd(), G_IO_IN, &SecondStartListener::on_listener_ready, this);
}

gboolean SecondStartListener::on_listener_ready(gint, GIOCondition, gpointer self) {
  auto* listener = static_cast<SecondStartListener*>(self);
  for (;;) {
    auto peer = listener->server_->accept_same_user();
    if (!peer) {
      // The waiting connection stays ready: watching on would spin. Look again later.
      listener->watch_ = 0;
      listener->back_off_ = g_timeout_add(listener->back_off_ms_, &SecondStartListener::on_back_off_over, listener);
      return G_SOURCE_REMOVE;
    }
    // An invalid peer ends this round but keeps the listener watched.
    if (!peer->valid()) return G_SOURCE_CONTINUE;
    auto* connection = new Connection{listener, std::move(*peer), {}, 0, 0};
    connection->watch =
        g_unix_fd_add(connection->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &SecondStartListener::on_connection_ready, connection);
    connection->timeout =
        g_timeout_add_seconds(kNoticeSeconds, &SecondStartListener::on_connection_timeout, connection);
  }
}

gboolean SecondStartListener::on_back_off_over(gpointer self) {
  auto* listener = static_cast<SecondStartListener*>(self);
  listener->back_off_ = 0;
  listener->watch();
  return G_SOURCE_REMOVE;
}

gboolean SecondStartListener::on_connection_ready(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  char chunk[4096];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  // Interrupted or would-block reads keep waiting for more bytes.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (got > 0) {
    connection->bytes.append(chunk, static_cast<std::size_t>(got));
    // The connection stays open while the notice is within kMaxSecondStartNotice; one byte more
    // falls through as broken.
    if (connection->bytes.size() <= kMaxSecondStartNotice) return G_SOURCE_CONTINUE;
  }
  // End of the notice (or an error, or too much): the sources end with the connection.
  connection->watch = 0;
  // Only end of file, a read of zero, decodes the bytes. A read error or an oversized notice
  // becomes a failure that is not handed on.
  auto notice = got == 0 ? decode_second_start(connection->bytes) : Result<SecondStart>(fail("broken notice"));
  // The owner is read before end() deletes the connection.
  SecondStartListener* owner = connection->owner;
  connection->end();
  if (notice) {
    try {
      // Exceptions from the callback are logged so that none unwinds through the GLib main loop.
      owner->on_notice_(*notice);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quarvel: handling a second start failed: %s\n", error.what());
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean SecondStartListener::on_connection_timeout(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  connection->timeout = 0;
  connection->end();
  return G_SOURCE_REMOVE;
}

}  // namespace quarvel
