/*
 * Counts each streamed piece of the turn's answer and keeps it in pending_, passing the batch to
 * the injected append function once enough bytes or time have gathered. flush resets the batch and
 * the timer only after the store succeeds.
 */
#include "local_agent/turn/streamed_text.hpp"

#include "common/text.hpp"

namespace quarvel {

StreamedText::StreamedText(std::shared_ptr<AccountStore> store, TurnIds turn, AppendAssistantText append,
                           const Clock& clock)
    : store_(std::move(store)),
      turn_(std::move(turn)),
      append_(std::move(append)),
      clock_(clock),
      last_store_(clock.monotonic_now()) {}

Status StreamedText::add_piece(std::string_view piece) {
  if (piece.empty()) return {};
  streamed_bytes_ += piece.size();
  // The limit applies to the running total before the piece is kept, so the piece that crosses it
  // is counted but never stored.
  if (streamed_bytes_ > kMaxStreamedAnswerBytes) return fail(std::string(kStreamedAnswerTooLarge));
  utf16_length_ += quarvel::utf16_length(piece);
  pending_.append(piece);
  if (pending_.size() >= kStreamedFlushBytes || clock_.monotonic_now() - last_store_ >= kStreamedFlushInterval) {
    return flush();
  }
  return {};
}

Status StreamedText::flush() {
  if (pending_.empty()) return {};
  if (auto stored = append_(*store_, turn_, pending_); !stored) return stored;
  pending_.clear();
  last_store_ = clock_.monotonic_now();
  return {};
}

}  // namespace quarvel
