// A writer of topics killed with SIGKILL at random moments, a few hundred times: every topic
// and the index hold one whole version, and the temporary files a kill leaves are never
// listed. Then every step of a save's two file writes failing in turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.hpp"
#include "local_agent/memory/memory_fixture.hpp"
#include "local_agent/memory/memory_topics.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"
#include "support/process_runner.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 300;

// What the writer writes for topic `name` at version v.
std::string topic_bytes(const std::string& name, int v) {
  std::string body;
  while (body.size() < 16'000) body += "内容" + std::to_string(v);
  return "---\nname: " + name + "\ntype: user\ndescription: 版本 " + std::to_string(v) + "\n---\n\n" + body + "\n";
}

// Every index the writer can leave: both topics at any versions, in either order.
std::set<std::string> possible_indexes() {
  std::set<std::string> indexes;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const std::string alpha = "- [alpha](alpha.md) — 版本 " + std::to_string(a);
      const std::string beta = "- [beta](beta.md) — 版本 " + std::to_string(b);
      const std::string head = "# 记忆索引\n\n此文件由Quarvel自动生成；请编辑各主题文件，不要改这里。\n\n## 用户画像\n\n";
      indexes.insert(head + alpha + "\n" + beta + "\n");
      indexes.insert(head + beta + "\n" + alpha + "\n");
    }
  }
  return indexes;
}

// The files live in memory when the system offers a tmpfs: a kill loses nothing the kernel
// was given, so flushes play no part, and hundreds of runs stay quick.
class MemoryCrash : public test::MemoryTest {
 protected:
  MemoryCrash() {
    std::string pattern = "/dev/shm/quarvel-memory-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) account_ = pattern;
  }
  ~MemoryCrash() override {
    if (account_.string().starts_with("/dev/shm/")) {
      std::error_code ignored;
      fs::remove_all(account_, ignored);
    }
  }
};

TEST_F(MemoryCrash, EveryKillLeavesWholeVersionsAndUnlistedLeftovers) {
  MemoryFolder held = folder();
  for (const char* name : {"alpha", "beta"}) {
    std::string body;
    while (body.size() < 16'000) body += "内容0";
    ASSERT_TRUE(save_memory_topic(held, name, "user", "版本 0", body));
  }
  std::set<std::string> topics[2];
  for (int v = 0; v < 3; ++v) {
    topics[0].insert(topic_bytes("alpha", v));
    topics[1].insert(topic_bytes("beta", v));
  }
  const std::set<std::string> indexes = possible_indexes();

  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::uniform_int_distribution<int> delay_us(0, 4'000);
  std::size_t leftovers = 0;
  for (int run = 0; run < kKills; ++run) {
    const int delay = delay_us(random);
    test::ChildProcess writer(QUARVEL_MEMORY_WRITER_EXE, {account_.string()});
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.read_line(std::chrono::seconds(20)), "ready") << "run " << run;
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
    ASSERT_TRUE(writer.wait_exit().has_value()) << "run " << run;

    const std::string where = "run " + std::to_string(run) + ", killed after " + std::to_string(delay) + " us";
    ASSERT_TRUE(topics[0].contains(bytes_of("alpha.md"))) << where;
    ASSERT_TRUE(topics[1].contains(bytes_of("beta.md"))) << where;
    ASSERT_TRUE(indexes.contains(bytes_of("MEMORY.md"))) << where << "\n" << bytes_of("MEMORY.md");
    auto listed = list_memory_topics(held);
    ASSERT_TRUE(listed.has_value()) << where << ": " << listed.error();
    std::set<std::string> names;
    for (const MemoryTopic& topic : *listed) names.insert(topic.name);
    ASSERT_EQ(names, (std::set<std::string>{"alpha", "beta"})) << where;
    leftovers = entries().size() - 3;
  }
  std::printf("%zu temporary files left by %d kills, none listed\n", leftovers, kKills);
}

enum class Step { create, write, sync_file, close_file, rename, sync_folder };

// Does the real calls and fails one step of one file's write (the first file a save writes
// is the topic, the second the index). A close is done before it reports failure, as
// Linux does.
class FailingStep : public FileOps {
 public:
  FailingStep(int file, Step step) : file_(file), step_(step) {}

  Result<int> create_unique_at(int dir, std::string& name_template, const std::string& folder) override {
    ++files_;
    syncs_ = closes_ = 0;
    if (hit(Step::create)) return fail(std::string("injected"));
    return FileOps::create_unique_at(dir, name_template, folder);
  }
  Result<std::size_t> write_some(int fd, std::string_view bytes, const std::string& path) override {
    if (hit(Step::write)) return fail(std::string("injected"));
    return FileOps::write_some(fd, bytes.substr(0, 1'000), path);  // short writes
  }
  Status sync(int fd, const std::string& path) override {
    if (hit(++syncs_ == 1 ? Step::sync_file : Step::sync_folder)) return fail(std::string("injected"));
    return FileOps::sync(fd, path);
  }
  Status close(int fd, const std::string& path) override {
    Status closed = FileOps::close(fd, path);
    if (++closes_ == 1 && hit(Step::close_file)) return fail(std::string("injected"));
    return closed;
  }
  Status rename_at(int dir, const std::string& from, const std::string& to, const std::string& folder) override {
    if (hit(Step::rename)) return fail(std::string("injected"));
    return FileOps::rename_at(dir, from, to, folder);
  }

 private:
  bool hit(Step step) const { return files_ == file_ && step_ == step; }
  int file_;
  Step step_;
  int files_ = 0, syncs_ = 0, closes_ = 0;
};

// The topic is written first without flushing the folder; the index's write flushes it
// once for both names.
TEST_F(MemoryCrash, AFaultAtEachStepOfASave) {
  struct Case {
    const char* label;
    int file;  // 1 the topic, 2 the index
    Step step;
    bool topic_replaced, index_replaced;
  };
  const std::vector<Case> cases = {
      {"topic: create", 1, Step::create, false, false},
      {"topic: write", 1, Step::write, false, false},
      {"topic: flush the file", 1, Step::sync_file, false, false},
      {"topic: close", 1, Step::close_file, false, false},
      {"topic: rename", 1, Step::rename, false, false},
      {"index: create", 2, Step::create, true, false},
      {"index: write", 2, Step::write, true, false},
      {"index: flush the file", 2, Step::sync_file, true, false},
      {"index: close", 2, Step::close_file, true, false},
      {"index: rename", 2, Step::rename, true, false},
      {"index: flush the folder", 2, Step::sync_folder, true, true},
  };
  const std::string old_topic = "---\nname: t\ntype: user\ndescription: 旧\n---\n\n旧的正文\n";
  const std::string new_topic = "---\nname: t\ntype: user\ndescription: 新\n---\n\n" + std::string(5'000, 'n') + "\n";
  const std::string head = "# 记忆索引\n\n此文件由Quarvel自动生成；请编辑各主题文件，不要改这里。\n\n## 用户画像\n\n";
  const std::string old_index = head + "- [t](t.md) — 旧\n";
  const std::string new_index = head + "- [t](t.md) — 新\n";
  for (const Case& c : cases) {
    fs::remove_all(memory_path());
    MemoryFolder held = folder();
    ASSERT_TRUE(save_memory_topic(held, "t", "user", "旧", "旧的正文"));
    FailingStep ops(c.file, c.step);
    EXPECT_EQ(test::error_of(save_memory_topic(held, "t", "user", "新", std::string(5'000, 'n'), ops)),
              test::texts::kMemoryWriteFailed)
        << c.label;
    EXPECT_EQ(bytes_of("t.md"), c.topic_replaced ? new_topic : old_topic) << c.label;
    EXPECT_EQ(bytes_of("MEMORY.md"), c.index_replaced ? new_index : old_index) << c.label;
    EXPECT_EQ(entries(), (std::set<std::string>{"MEMORY.md", "t.md"})) << c.label << ": no temporary file";
  }
}

}  // namespace
}  // namespace quarvel
