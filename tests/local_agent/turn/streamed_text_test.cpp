// The turn's streamed answer text: its counts in bytes and UTF-16 units, the batches it is
// stored in (timed by a hand-moved clock), the 2 MiB cap and a refused store.
#include "local_agent/turn/streamed_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Records every store; refuses with `refusal` while it is set.
struct RecordingStore {
  // Each text the recorder accepted, in the order the stores were made; a refused store adds
  // nothing here.
  std::vector<std::string> stored;
  // While set, every store fails with exactly this text; tests clear it with reset() to let stores
  // succeed again.
  std::optional<std::string> refusal;

  // The callback captures `this`, so the recorder must outlive every StreamedText given it; as a
  // fixture member it does. It also checks that the store and turn are the ones make() passed in.
  AppendAssistantText append() {
    return [this](AccountStore& store, const TurnIds& turn, std::string_view text) -> Status {
      EXPECT_EQ(store.user_id, "user-1");
      EXPECT_EQ(turn.turn_id, "turn-1");
      // The refusal is checked before recording, so a refused text never reaches `stored`; the
      // StreamedText must keep it pending itself.
      if (refusal) return fail(*refusal);
      stored.emplace_back(text);
      return {};
    };
  }
};

class StreamedTextTest : public ::testing::Test {
 protected:
  StreamedText make() {
    // Only user_id is read by the recorder; the connection is null and the folder does not exist.
    auto store = std::make_shared<AccountStore>("user-1", nullptr, "/nowhere", "access");
    // Every call shares clock_ and recorder_, so `stored` accumulates across texts made in one
    // test, which the two-piece count in TwoKibibytesAreStoredAtOnce relies on.
    return StreamedText(store, TurnIds{"ws-1", "chat-1", "turn-1"}, recorder_.append(), clock_);
  }

  // Moves only when advance() is called, so the 300 ms store interval is exact in these tests.
  ManualClock clock_;
  RecordingStore recorder_;
};

TEST_F(StreamedTextTest, CountsUtf16UnitsAsThePageDoes) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
    std::uint64_t units;
  };
  // UTF-8 bytes versus UTF-16 units: "中" is 3 bytes and 1 unit, "😀" and "𝄞" are 4 bytes and 2
  // units (a surrogate pair), "é" is 2 bytes and 1 unit; the mix gives 1+3+4+2+4 = 14 bytes and
  // 1+1+2+1+2 = 7 units.
  const std::vector<Case> cases = {
      {"a", 1, 1}, {"中", 3, 1}, {"😀", 4, 2}, {"é", 2, 1}, {"a中😀é𝄞", 14, 7},
  };
  for (const auto& c : cases) {
    // A fresh text per case keeps the counts from adding up across cases.
    auto text = make();
    ASSERT_TRUE(text.add_piece(c.text).has_value());
    EXPECT_EQ(text.streamed_bytes(), c.bytes) << c.text;
    EXPECT_EQ(text.utf16_length(), c.units) << c.text;
  }
  auto text = make();
  // The counts are cumulative: 2 + 2 + 0 + 2 = 6 units, and an empty piece is accepted and adds
  // nothing.
  for (const char* piece : {"学习", "😀", "", "ok"}) ASSERT_TRUE(text.add_piece(piece).has_value());
  EXPECT_EQ(text.utf16_length(), 6u) << "the offset grows over the turn";
}

TEST_F(StreamedTextTest, OneBytePiecesAreStoredEvery300Milliseconds) {
  auto text = make();
  // Ten pieces with 29 ms after each make 290 ms in all, still under the 300 ms interval.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(text.add_piece("x").has_value());
    clock_.advance(29ms);
  }
  EXPECT_TRUE(recorder_.stored.empty()) << "290 ms: nothing stored yet";
  // Reaching 300 ms does not store by itself; the next piece triggers the store, and that piece is
  // part of the stored batch.
  clock_.advance(10ms);
  ASSERT_TRUE(text.add_piece("y").has_value());
  ASSERT_EQ(recorder_.stored.size(), 1u);
  EXPECT_EQ(recorder_.stored[0], "xxxxxxxxxxy");
  EXPECT_TRUE(text.pending().empty());

  // The interval restarts at the last store: 299 ms later "z" stays pending, and 1 ms more lets
  // "w" store both.
  clock_.advance(299ms);
  ASSERT_TRUE(text.add_piece("z").has_value());
  EXPECT_EQ(recorder_.stored.size(), 1u) << "299 ms after the last store";
  clock_.advance(1ms);
  ASSERT_TRUE(text.add_piece("w").has_value());
  ASSERT_EQ(recorder_.stored.size(), 2u);
  EXPECT_EQ(recorder_.stored[1], "zw");
}

TEST_F(StreamedTextTest, TwoKibibytesAreStoredAtOnce) {
  auto text = make();
  // 2,047 bytes stay pending; one more byte reaches 2,048 and is stored at once, though the clock
  // never moved.
  ASSERT_TRUE(text.add_piece(std::string(2'047, 'a')).has_value());
  EXPECT_TRUE(recorder_.stored.empty());
  ASSERT_TRUE(text.add_piece("b").has_value());
  ASSERT_EQ(recorder_.stored.size(), 1u);
  EXPECT_EQ(recorder_.stored[0].size(), 2'048u);

  auto single = make();
  ASSERT_TRUE(single.add_piece(std::string(2'048, 'c')).has_value());
  EXPECT_EQ(recorder_.stored.size(), 2u) << "one piece of 2,048 bytes";
}

TEST_F(StreamedTextTest, AForcedFlushStoresWhatIsPendingAndNothingWhenEmpty) {
  auto text = make();
  // Flushing with nothing pending succeeds without calling the store.
  ASSERT_TRUE(text.flush().has_value());
  EXPECT_TRUE(recorder_.stored.empty());
  ASSERT_TRUE(text.add_piece("半句").has_value());
  ASSERT_TRUE(text.flush().has_value());
  EXPECT_EQ(recorder_.stored, std::vector<std::string>{"半句"});
  ASSERT_TRUE(text.flush().has_value());
  EXPECT_EQ(recorder_.stored.size(), 1u);
}

TEST_F(StreamedTextTest, ARefusedStoreKeepsTheTextPending) {
  auto text = make();
  // The store's refusal text is handed back unchanged by both flush and add_piece.
  recorder_.refusal = "无法继续保存回答，回答已结束或超过 2 MiB";
  ASSERT_TRUE(text.add_piece("一").has_value());
  auto refused = text.flush();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法继续保存回答，回答已结束或超过 2 MiB");
  EXPECT_EQ(text.pending(), "一");
  // The timed store triggered by "二" fails too, yet "二" is still kept: the final flush stores "一二"
  // as one text.
  clock_.advance(300ms);
  auto on_piece = text.add_piece("二");
  ASSERT_FALSE(on_piece.has_value()) << "the timed store fails the run too";
  EXPECT_EQ(on_piece.error(), "无法继续保存回答，回答已结束或超过 2 MiB");

  recorder_.refusal.reset();
  ASSERT_TRUE(text.flush().has_value());
  EXPECT_EQ(recorder_.stored, std::vector<std::string>{"一二"});
}

TEST_F(StreamedTextTest, TheTurnsAnswerMayReachTwoMebibytes) {
  auto text = make();
  // 2,097,151 + 1 = 2,097,152 bytes (2 MiB) is allowed; the cap counts streamed bytes and includes
  // the limit itself.
  ASSERT_TRUE(text.add_piece(std::string(2'097'151, 'a')).has_value());
  ASSERT_TRUE(text.add_piece("b").has_value()) << "exactly 2,097,152 bytes";
  auto over = text.add_piece("c");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "智能体回复超过 2 MiB");

  auto multibyte = make();
  // 2,097,148 + 4 bytes ends exactly at the cap, while UTF-16 gives 2,097,148 + 2 = 2,097,150
  // units. The 3-byte "中" then goes over and is refused.
  ASSERT_TRUE(multibyte.add_piece(std::string(2'097'148, 'a')).has_value());
  ASSERT_TRUE(multibyte.add_piece("😀").has_value()) << "a four-byte character ending exactly at the cap";
  EXPECT_EQ(multibyte.streamed_bytes(), 2'097'152u);
  EXPECT_EQ(multibyte.utf16_length(), 2'097'150u);
  auto one_more = multibyte.add_piece("中");
  ASSERT_FALSE(one_more.has_value());
  EXPECT_EQ(one_more.error(), "智能体回复超过 2 MiB");
}

}  // namespace
}  // namespace quarvel
