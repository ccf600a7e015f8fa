// The stream reader against the one it replaced, which built every chunk's whole value and
// checked that: over a table of events, valid and broken each way, and a few thousand
// generated streams cut into random pieces, feed for feed, chunk for chunk and, folded into
// a reply, result for result and error for error.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "local_agent/model_reply/event_stream.hpp"
#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/model_reply/model_stream.hpp"

namespace quarvel {
namespace {

// ---- the reader before: whole values, checked member by member --------------------------

class ReferenceStreamParser {
 public:
  // Counts every byte fed and refuses the feed once the total passes 16,777,216. Otherwise it
  // hands the piece to the event reader, which calls on_event for each complete event. The feed
  // succeeds only if that call chain succeeded.
  bool feed(std::string_view piece) {
    bytes_received_ += piece.size();
    if (bytes_received_ > 16'777'216) return false;
    return events_.feed(piece, [this](std::string_view data) { return on_event(data); }).has_value();
  }
  // Hands out accepted chunks one at a time, in the order they were accepted, or nullopt when none
  // are left.
  std::optional<Json> take_chunk() {
    if (queue_.empty()) return std::nullopt;
    Json chunk = std::move(queue_.front());
    queue_.pop_front();
    return chunk;
  }
  bool done() const { return done_; }

 private:
  // Looks up a key and returns a pointer to its value, or null when the key is absent, so callers
  // can tell missing apart from present.
  static const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  }
  // True only for a string equal to one of the listed texts; a non-string value never matches.
  static bool is_one_of(const Json* value, std::initializer_list<const char*> texts) {
    if (value == nullptr || !value->is_string()) return false;
    for (const char* text : texts) {
      if (value->get_ref<const std::string&>() == text) return true;
    }
    return false;
  }

  // Refuses an event past 32,768 of them, and any event at all once [DONE] was seen. [DONE] itself
  // is accepted only after both a finish reason and a usage chunk.
  bool on_event(std::string_view data) {
    ++event_count_;
    if (event_count_ > 32'768 || done_) return false;
    if (data == "[DONE]") {
      if (!finished_ || !usage_seen_) return false;
      done_ = true;
      return true;
    }
    auto chunk = parse_json(data);
    // A chunk is queued only if it parses and passes every rule; otherwise the event fails and the
    // whole feed fails with it.
    if (!chunk || !check_chunk(*chunk)) return false;
    queue_.push_back(std::move(*chunk));
    return true;
  }

  // Checks the envelope first: choices must be an array, and no chunk may follow usage. The model
  // must be one of three names, the object must be a completion chunk, and error must be absent or
  // null. There may be at most one choice. A string id must be at most 128 bytes and equal to the
  // first id seen, while a non-string id is ignored.
  bool check_chunk(const Json& chunk) {
    if (!chunk.is_object()) return false;
    const Json* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array()) return false;
    if (usage_seen_) return false;
    if (!is_one_of(member(chunk, "model"), {"quarvel-lintra", "quarvel-mordane", "quarvel-sabrel"})) return false;
    if (!is_one_of(member(chunk, "object"), {"chat.completion.chunk"})) return false;
    if (const Json* error = member(chunk, "error"); error != nullptr && !error->is_null()) return false;
    if (choices->size() > 1) return false;
    if (const Json* id = member(chunk, "id"); id != nullptr && id->is_string()) {
      const auto& text = id->get_ref<const std::string&>();
      if (text.size() > 128) return false;
      if (!first_id_) {
        first_id_ = text;
      } else if (*first_id_ != text) {
        return false;
      }
    }
    // A single choice is refused after the finish. Its index must read as the integer 0, and its
    // delta must be an object. A non-null finish reason must be one of five names, and it marks
    // the stream finished.
    if (choices->size() == 1) {
      if (finished_) return false;
      const Json& choice = (*choices)[0];
      if (!choice.is_object()) return false;
      const Json* index = member(choice, "index");
      if (index == nullptr || non_negative_integer(*index) != 0u) return false;
      const Json* delta = member(choice, "delta");
      if (delta == nullptr || !delta->is_object()) return false;
      if (const Json* reason = member(choice, "finish_reason"); reason != nullptr && !reason->is_null()) {
        if (!is_one_of(reason, {"stop", "length", "tool_calls", "content_filter", "insufficient_system_resource"})) {
          return false;
        }
        finished_ = true;
      }
    }
    const Json* usage = member(chunk, "usage");
    // Without usage, a chunk must carry exactly one choice, so an empty choices array is only
    // valid when usage comes with it.
    if (usage == nullptr || usage->is_null()) return choices->size() == 1;
    if (!usage->is_object()) return false;
    const Json* prompt = member(*usage, "prompt_tokens");
    const Json* completion = member(*usage, "completion_tokens");
    const Json* total = member(*usage, "total_tokens");
    if (prompt == nullptr || completion == nullptr || total == nullptr) return false;
    const auto p = non_negative_integer(*prompt);
    const auto c = non_negative_integer(*completion);
    const auto t = non_negative_integer(*total);
    // All three counts must be non-negative integers, and the total may not be zero. Usage is
    // accepted only after a finish.
    if (!p || !c || !t || *t == 0 || !finished_) return false;
    // Guards the sum before adding. With prompt 18446744073709551615 and completion 1, the check
    // refuses the chunk instead of letting the sum wrap to 0 and match a total of 0.
    if (*p > std::numeric_limits<std::uint64_t>::max() - *c || *p + *c != *t) return false;
    usage_seen_ = true;
    return true;
  }

  EventStreamReader events_{{1'048'576, 1'048'576}};
  std::deque<Json> queue_;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t event_count_ = 0;
  // The first string id seen; every later string id must equal it.
  std::optional<std::string> first_id_;
  bool finished_ = false;
  bool usage_seen_ = false;
  bool done_ = false;
};

// ---- comparing --------------------------------------------------------------------------

// Same type at every level (1 and 1.0 differ, and so do 1 and -0), same doubles bit for bit.
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array:
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if ((a.is_object() && x.key() != y.key()) || !same_value(x.value(), y.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Writes every observable field of a reply into one string, so two replies compare with a single
// equality and the string can be printed on failure. Pending entries are keyed by their index as
// text.
std::string reply_state(const ModelReply& reply) {
  Json calls = Json::array();
  for (const ToolCall& call : reply.tool_calls) {
    calls.push_back({call.name, call.id, call.arguments_text, call.arguments});
  }
  Json pending = Json::object();
  for (const auto& [index, entry] : reply.pending) {
    pending[std::to_string(index)] = {entry.id, entry.name, entry.arguments};
  }
  return write_json(Json{{"text", reply.text},         {"reasoning", reply.reasoning}, {"calls", calls},
                         {"pending", pending},         {"finished", reply.finished},   {"complete", reply.complete}});
}

std::string status_text(const Status& status) { return status ? "ok" : "error: " + status.error(); }

// How our reader is asked: checked chunks, whole values, or each piece the other way.
enum class Asked { checked, whole_values, by_turns };

// Feeds both readers the same pieces; every result, chunk and fold must agree.
::testing::AssertionResult readers_agree(const std::string& body, const std::vector<std::size_t>& cuts, Asked asked) {
  // Each cut is the length of one piece, and substr clamps at the end of the body, so the last
  // piece may be shorter. With by_turns, whole_values starts false and is flipped before each
  // piece, so the first piece is read as whole values and the forms alternate from there.
  ModelStreamParser ours;
  ReferenceStreamParser before;
  ModelReply our_reply;
  ModelReply reference_reply;
  // Folding is shared by both sides and stops at the reference's first fold error.
  bool folding = true;  // until the first fold error, as callers stop there
  std::size_t at = 0;
  bool whole_values = asked == Asked::whole_values;
  for (std::size_t cut : cuts) {
    const std::string_view piece = std::string_view(body).substr(at, cut);
    at += piece.size();
    if (asked == Asked::by_turns) whole_values = !whole_values;
    const bool our_feed = ours.feed(piece, whole_values ? ChunkForm::whole_value : ChunkForm::checked);
    const bool reference_feed = before.feed(piece);
    if (our_feed != reference_feed) {
      return ::testing::AssertionFailure() << "feed: ours " << our_feed << ", before " << reference_feed;
    }
    // Drains both queues in step until both are empty. If one side has a chunk and the other has
    // none, the readers disagree.
    for (;;) {
      auto reference = before.take_chunk();
      std::optional<Json> value;
      Status our_fold;
      if (whole_values) {
        value = ours.take_chunk();
        if (value && folding) our_fold = parse_model_reply(our_reply, *value);
      } else if (auto chunk = ours.take_model_chunk()) {
        auto whole = chunk->json();
        if (!whole) return ::testing::AssertionFailure() << "a checked chunk does not read: " << chunk->data;
        value = std::move(*whole);
        if (folding) our_fold = parse_model_reply(our_reply, *chunk);
      }
      if (value.has_value() != reference.has_value()) {
        return ::testing::AssertionFailure() << "a chunk on one side only";
      }
      if (!value) break;
      if (!same_value(*value, *reference)) {
        return ::testing::AssertionFailure() << "chunks differ: " << write_json(*value) << " / " << write_json(*reference);
      }
      // After a fold error the chunks are still compared, but nothing more is folded on either
      // side.
      if (!folding) continue;
      const Status reference_fold = parse_model_reply(reference_reply, *reference);
      if (status_text(our_fold) != status_text(reference_fold) ||
          reply_state(our_reply) != reply_state(reference_reply)) {
        return ::testing::AssertionFailure() << "folds differ: " << status_text(our_fold) << " "
                                             << reply_state(our_reply) << " / " << status_text(reference_fold) << " "
                                             << reply_state(reference_reply) << " at " << write_json(*reference);
      }
      // Compared with the status of our fold just above, so past this point both folds have failed
      // or both have succeeded.
      folding = reference_fold.has_value();
    }
    // Both readers refused the same piece, so nothing further is fed.
    if (!our_feed) break;
  }
  // Done may only be set on both readers or on neither: [DONE] must have been accepted, or not, by
  // both.
  if (ours.done() != before.done()) return ::testing::AssertionFailure() << "done differs";
  return ::testing::AssertionSuccess();
}

std::string stream_of(const std::vector<std::string>& events) {
  std::string body;
  // Frames each event as one "data:" line followed by a blank line.
  for (const std::string& data : events) body += "data: " + data + "\n\n";
  return body;
}

// ---- the table --------------------------------------------------------------------------

const std::string kHead = R"("id":"c-1","object":"chat.completion.chunk","model":"quarvel-mordane")";

// Every table chunk shares the same id, object and model, so a variant breaks only the part it
// changes.
std::string chunk_with(const std::string& choice) { return "{" + kHead + R"(,"choices":[)" + choice + "]}"; }
std::string delta_chunk(const std::string& delta) { return chunk_with(R"({"index":0,"delta":)" + delta + "}"); }
const std::string kText = delta_chunk(R"({"content":"你好"})");
const std::string kStop = chunk_with(R"({"index":0,"delta":{},"finish_reason":"stop"})");
// Valid usage: 3 + 2 = 5, with no choices.
const std::string kUsage =
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
const std::string kToolCall =
    delta_chunk(R"({"tool_calls":[{"index":0,"id":"call-1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]})");
const std::string kToolsFinish = chunk_with(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})");

// Events in the middle of an answer: each valid, or broken in one way.
const std::vector<std::string> kEvents = {
    kText,
    delta_chunk(R"({"content":null,"reasoning_content":"想一想"})"),
    delta_chunk(R"({"content":"a\u0000b\ud83d\ude00\n","reasoning_content":7})"),
    delta_chunk(R"({"content":12})"),
    delta_chunk(R"({"content":["x"]})"),
    delta_chunk(R"({"content":"x","content":"y"})"),
    delta_chunk(R"({"content":1,"content":"y"})"),
    delta_chunk(R"({"\u0063ontent":"escaped key"})"),
    delta_chunk(R"({"tool_calls":null})"),
    delta_chunk(R"({"tool_calls":{"index":0}})"),
    delta_chunk(R"({"tool_calls":[{"index":16,"function":{"name":"x"}}]})"),
    delta_chunk(R"({"tool_calls":[{"index":0,"type":"other"}]})"),
    delta_chunk(R"({"tool_calls":["not an object"]})"),
    kToolCall,
    delta_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]})"),
    delta_chunk(R"({"tool_calls":[{"index":1,"id":"call-2","function":{"name":"x","arguments":"[1]"}}]})"),
    "[1,2]",
    "\"text\"",
    "{" + kHead + "}",
    "{" + kHead + R"(,"choices":{}})",
    "{" + kHead + R"(,"choices":[{"index":0,"delta":{}},{"index":0,"delta":{}}]})",
    R"({"id":"c-1","object":"chat.completion.chunk","model":"quarvel-other","choices":[{"index":0,"delta":{}}]})",
    R"({"id":"c-1","object":"chat.completion.chunk","model":7,"choices":[{"index":0,"delta":{}}]})",
    R"({"id":"c-1","object":"chat.completion","model":"quarvel-sabrel","choices":[{"index":0,"delta":{}}]})",
    R"({"id":"c-1","object":"chat.completion.chunk","model":"quarvel-lintra","choices":[{"index":0,"delta":{}}]})",
    R"({"id":"c-2","object":"chat.completion.chunk","model":"quarvel-lintra","choices":[{"index":0,"delta":{}}]})",
    R"({"id":"c\u002d1","object":"chat.completion.chunk","model":"quarvel-lintra","choices":[{"index":0,"delta":{}}]})",
    R"({"id":7,"object":"chat.completion.chunk","model":"quarvel-lintra","choices":[{"index":0,"delta":{}}]})",
    R"({"id":")" + std::string(129, 'x') + R"(","object":"chat.completion.chunk","model":"quarvel-lintra","choices":[]})",
    "{" + kHead + R"(,"error":null,"choices":[{"index":0,"delta":{}}]})",
    "{" + kHead + R"(,"error":{"message":"x"},"choices":[{"index":0,"delta":{}}]})",
    "{" + kHead + R"(,"model":"quarvel-x","choices":[{"index":0,"delta":{}}]})",
    "{" + kHead + R"(,"choices":[],"choices":[{"index":0,"delta":{}}]})",
    chunk_with("7"),
    chunk_with(R"({"delta":{}})"),
    chunk_with(R"({"index":1,"delta":{}})"),
    chunk_with(R"({"index":"0","delta":{}})"),
    chunk_with(R"({"index":0.0,"delta":{}})"),
    chunk_with(R"({"index":-0,"delta":{}})"),
    chunk_with(R"({"index":0e0,"delta":{}})"),
    chunk_with(R"({"index":true,"delta":{}})"),
    chunk_with(R"({"index":0})"),
    chunk_with(R"({"index":0,"delta":[]})"),
    chunk_with(R"({"index":0,"delta":{},"finish_reason":"done"})"),
    chunk_with(R"({"index":0,"delta":{},"finish_reason":1})"),
    chunk_with(R"({"index":0,"delta":{},"finish_reason":null})"),
    chunk_with(R"({"index":0,"delta":{"content":"末"},"finish_reason":"length"})"),
    chunk_with(R"({"index":0,"delta":{},"finish_reason":"content_filter"})"),
    chunk_with(R"({"index":0,"delta":{"content":"x"},"web_activity":{"toolName":"web_search"}})"),
    "{" + kHead + R"(,"choices":[],"usage":7})",
    "{" + kHead + R"(,"choices":[],"usage":null})",
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":6}})",
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})",
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":1.0,"completion_tokens":2,"total_tokens":3}})",
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1,"total_tokens":0}})",
    "{" + kHead + R"(,"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":1}})",
    "{" + kHead + R"(,"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
    kStop,
    kUsage,
    kToolsFinish,
    "[DONE]",
    // Not JSON, or not by our rules.
    "{" + kHead + R"(,"choices":[}})",
    "{" + kHead + R"(,"choices":[],})",
    std::string("{\"a\":\"\0\"}", 9),
    "\xEF\xBB\xBF{}",
    "{" + kHead + ",\"choices\":[],\"x\":\"\xff\"}",
    "{" + kHead + R"(,"choices":[],"x":"\ud800"})",
    "{" + kHead + R"(,"choices":[],"x":1e400})",
    "{" + kHead + R"(,"choices":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
    "{" + kHead + R"(,"choices":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
};

// Each event is tried in six places: first, in the middle, twice in the middle, inside a tool-call
// answer, after the finish, and after the usage. The whole body is fed as one piece, read both as
// checked chunks and as whole values.
TEST(ModelStreamDifferential, AgreesOnEveryEventOfTheTableInEveryPlace) {
  int streams = 0;
  for (std::size_t i = 0; i < kEvents.size(); ++i) {
    // The event first, in the middle of an answer, after the finish, after the usage.
    const std::vector<std::vector<std::string>> placements = {
        {kEvents[i], kText, kStop, kUsage, "[DONE]"},
        {kText, kEvents[i], kStop, kUsage, "[DONE]"},
        {kText, kEvents[i], kEvents[i], kStop, kUsage, "[DONE]"},
        {kToolCall, kEvents[i], kToolsFinish, kUsage, "[DONE]"},
        {kText, kStop, kEvents[i], kUsage, "[DONE]"},
        {kText, kStop, kUsage, kEvents[i], "[DONE]"},
    };
    for (const auto& events : placements) {
      const std::string body = stream_of(events);
      for (const Asked asked : {Asked::checked, Asked::whole_values}) {
        ++streams;
        ASSERT_TRUE(readers_agree(body, {body.size()}, asked)) << "event " << i << ": " << kEvents[i];
      }
    }
  }
  // Six placements and two forms per event need more than 66 events to pass 800, so this fails if
  // the table shrinks.
  EXPECT_GT(streams, 800);
}

TEST(ModelStreamDifferential, AgreesOnGeneratedStreamsCutIntoPieces) {
  // The fixed seed makes every run draw the same streams, and the failure message names the round.
  std::mt19937_64 random(20261214);
  auto below = [&random](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  int read_to_the_end = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> events;
    const std::size_t middle = below(6);
    for (std::size_t i = 0; i < middle; ++i) {
      // About one middle event in three is drawn from the table; the rest are plain text.
      std::string event = below(3) == 0 ? kEvents[below(kEvents.size())] : kText;
      // About one event in eight gets one byte replaced. The replacement is drawn from the first
      // 12 characters of the literal, never its terminating NUL.
      if (below(8) == 0 && !event.empty()) {  // one byte changed
        event[below(event.size())] = "\"{}[],:0\\x \xff"[below(12)];
      }
      events.push_back(std::move(event));
    }
    // About one stream in four ends with a tool_calls finish. After text alone that fold fails,
    // which exercises the fold-error path.
    events.push_back(below(4) == 0 ? kToolsFinish : kStop);
    if (below(6) != 0) events.push_back(kUsage);
    if (below(6) != 0) events.push_back("[DONE]");
    std::string body = stream_of(events);
    // About one body in ten is cut off at a random length shorter than itself.
    if (below(10) == 0) body.resize(below(body.size()));  // the body ends early
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < body.size();) {
      // About one piece in four is 1 to 3 bytes long, the rest 1 to 200, so events are often split
      // inside a token.
      const std::size_t cut = 1 + below(below(4) == 0 ? 3 : 200);
      cuts.push_back(cut);
      at += cut;
    }
    // The round number cycles through the three ways of asking, in turn.
    ASSERT_TRUE(readers_agree(body, cuts, static_cast<Asked>(round % 3))) << "round " << round << ": " << body;
    // A separate reader fed the whole body counts how many streams reach [DONE].
    ModelStreamParser check;
    read_to_the_end += check.feed(body) && check.done();
  }
  // Both whole answers and broken ones were walked.
  EXPECT_GT(read_to_the_end, 300);
  EXPECT_LT(read_to_the_end, 2700);
}

}  // namespace
}  // namespace quarvel
