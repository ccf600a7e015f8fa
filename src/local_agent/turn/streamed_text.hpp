#pragma once
// The answer text of one turn as it streams in: counted, sent on by the caller, and stored in
// the chat in batches (2,048 bytes or 300 ms) so a fast stream costs few writes and a reload
// loses at most a fraction of a second of text.
//
// Belongs to the turn's task and is touched by nothing else. Storing goes through the chat
// store's append of answer text, passed in so this class needs no database of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kStreamedAnswerTooLarge = "智能体回复超过 2 MiB";
inline constexpr std::uint64_t kMaxStreamedAnswerBytes = 2'097'152;
inline constexpr std::size_t kStreamedFlushBytes = 2'048;
inline constexpr std::chrono::milliseconds kStreamedFlushInterval{300};

struct TurnIds {
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;  // the turn's request id
};

// Appends text to the turn's stored answer. The chat store refuses once the turn is no longer
// running or the stored text would pass 2 MiB; its error text passes through unchanged.
using AppendAssistantText = std::function<Status(AccountStore& store, const TurnIds& turn, std::string_view text)>;

class StreamedText {
 public:
  StreamedText(std::shared_ptr<AccountStore> store, TurnIds turn, AppendAssistantText append,
               const Clock& clock = system_clock_source());

  // Counts one streamed piece and keeps it for storing; stores when 2,048 bytes are pending
  // or 300 ms have passed since the last store. An error ends the run: kStreamedAnswerTooLarge
  // once the turn's text passes 2 MiB, or the store's text. Empty pieces are ignored.
  Status add_piece(std::string_view piece);

  // Stores what is pending now, whatever the timing rule says. On failure the text stays
  // pending.
  Status flush();

  // Total answer text streamed in this turn, in UTF-8 bytes and in UTF-16 code units; the
  // latter is where the next tool event sits in the text the page shows.
  std::uint64_t streamed_bytes() const { return streamed_bytes_; }
  std::uint64_t utf16_length() const { return utf16_length_; }
  const std::string& pending() const { return pending_; }

 private:
  std::shared_ptr<AccountStore> store_;
  TurnIds turn_;
  AppendAssistantText append_;
  const Clock& clock_;
  std::string pending_;
  std::chrono::steady_clock::time_point last_store_;
  std::uint64_t streamed_bytes_ = 0;
  std::uint64_t utf16_length_ = 0;
};

}  // namespace quarvel
