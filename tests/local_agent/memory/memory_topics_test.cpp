// Memory topics on disk: the name rule, what the reader makes of files written by hand or by
// other programs, the listing's order and cap, saves, deletions and the generated index.
#include "local_agent/memory/memory_topics.hpp"

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "local_agent/memory/memory_fixture.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
namespace texts = test::texts;

// Joins `times` copies of `piece`; zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Topic names in the listing's order.
std::vector<std::string> names_of(const std::vector<MemoryTopic>& topics) {
  std::vector<std::string> names;
  for (const MemoryTopic& topic : topics) names.push_back(topic.name);
  return names;
}

// Fixture for the on-disk topic functions, called straight on the fixture's memory folder.
class MemoryTopics : public test::MemoryTest {
 protected:
  // The topic as read; fails the test when it is absent or refused.
  MemoryTopic read(const std::string& name) {
    // The result has two layers: an error when the file is refused, and an empty inner value when
    // it is absent; both must be present, otherwise a default topic is returned so the test can go
    // on.
    auto topic = read_memory_topic(folder(), name);
    EXPECT_TRUE(topic.has_value() && topic->has_value()) << name << ": " << (topic ? "absent" : topic.error());
    return topic && *topic ? **topic : MemoryTopic{};
  }
  std::string read_error(const std::string& name) { return test::error_of(read_memory_topic(folder(), name)); }
  // A failed listing becomes an empty list, so a listing error shows up as missing names.
  std::vector<std::string> listed() { return names_of(list_memory_topics(folder()).value_or(std::vector<MemoryTopic>{})); }
  Result<Json> save(const std::string& name, const std::string& type = "user", const std::string& description = "摘要",
                    const std::string& content = "正文") {
    // The defaults make a valid topic, so a call only names what it varies.
    return save_memory_topic(folder(), name, type, description, content);
  }
};

// Accepted names are 1 to 48 bytes of lowercase ASCII letters, digits and inner hyphens; refused
// ones cover empty, 49 bytes, edge hyphens, capitals, other punctuation, the index's own name,
// path steps, an extension, non-ASCII, invalid UTF-8 and an embedded NUL.
TEST_F(MemoryTopics, NameRule) {
  for (const std::string& name : std::vector<std::string>{"a", "python-goal", "0", "a-1-b", std::string(48, 'x')}) {
    EXPECT_TRUE(check_memory_name(name).has_value()) << name;
  }
  for (const std::string& name : std::vector<std::string>{"", std::string(49, 'x'), "-a", "a-", "A", "a_b", "a b", "MEMORY", "../x", "a/b",
                                 "x.md", "中文", "\xff", std::string("a\0b", 3)}) {
    EXPECT_EQ(test::error_of(check_memory_name(name)), texts::kMemoryNameRule) << name;
    // The read refuses with the name rule's text, before any path is built from the name.
    EXPECT_EQ(read_error(name), texts::kMemoryNameRule) << "refused before any path is built: " << name;
  }
}

TEST_F(MemoryTopics, ReadsWhatTheWriterWritesAndWhatPeopleWriteByHand) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string type, description, content;
  };
  // Without front matter a file is of kind "reference"; an unknown or differently cased kind also
  // becomes "reference". A missing description falls back to the body's first line with text,
  // stripped of heading marks or a list dash, then to the topic's name. In the last case, 149
  // characters plus "  尾巴" collapse to 149 characters, a space and two more; cutting at 150
  // characters leaves a trailing space, which is trimmed, so 149 characters remain.
  const std::vector<Case> cases = {
      {"as written", "---\nname: t\ntype: learning\ndescription: 每天背单词\n---\n\n已掌握 300 个\n", "learning",
       "每天背单词", "已掌握 300 个"},
      {"byte-order marks and CRLF, quoted values",
       "\xEF\xBB\xBF\xEF\xBB\xBF---\r\ntype: \"user\"\r\ndescription: \"\"带引号\"\"\r\n---\r\n\r\n正文\r\n", "user",
       "带引号", "正文"},
      {"no front matter: the first line with text, without heading marks", "\n\n## 二级标题\n第二行\n", "reference",
       "二级标题", "## 二级标题\n第二行"},
      {"a list item's dash and blanks go too", "  - 第一条\n", "reference", "第一条", "- 第一条"},
      {"a kind outside the table", "---\ntype: secret\ndescription: d\n---\nbody", "reference", "d", "body"},
      {"kinds are compared exactly", "---\ntype: User\ndescription: d\n---\nbody", "reference", "d", "body"},
      {"later lines win, other keys and lines without a colon are skipped",
       "---\nname: other\ntype: user\ntype: project\nnot a pair\nextra: 1\ndescription: a\ndescription: b\n---\nbody",
       "project", "b", "body"},
      {"no description: from the body", "---\ntype: user\n---\n\n# 标题 一\n", "user", "标题 一", "# 标题 一"},
      {"no description and no body: the name", "---\ntype: user\n---\n  \n", "user", "t", ""},
      {"a first line of marks only leaves an empty description", "---\n---\n##\ntext", "reference", "", "---\n---\n##\ntext"},
      {"an opening without a closing is no front matter", "---\ntype: user\nbody", "reference", "",
       "---\ntype: user\nbody"},
      {"text after the closing dashes starts the body", "---\ntype: user\n---tail\nbody", "user", "tail", "tail\nbody"},
      {"a long description with line breaks is cut to 150 characters on one line",
       "---\ndescription: " + repeat("长", 149) + "  尾巴\n---\nx", "reference", repeat("长", 149), "x"},
  };
  // Every case rewrites the same t.md, so the name read is always "t".
  for (const Case& c : cases) {
    put("t.md", c.bytes);
    const MemoryTopic topic = read("t");
    EXPECT_EQ(topic.name, "t") << c.label;
    EXPECT_EQ(topic.type, c.type) << c.label;
    EXPECT_EQ(topic.description, c.description) << c.label;
    EXPECT_EQ(topic.content, c.content) << c.label;
  }
}

TEST_F(MemoryTopics, DescriptionsAreOneLineOfAtMost150Characters) {
  // Tabs, line breaks, CRLF and the ideographic space U+3000 all count as blanks: each run becomes
  // one space and both ends are trimmed.
  EXPECT_EQ(normalize_memory_description(" \t第一行\n\n第二行\u3000 第三行\r\n"), "第一行 第二行 第三行");
  // The cut counts characters, not bytes: 200 three-byte characters become 150, which is 450
  // bytes.
  EXPECT_EQ(normalize_memory_description(repeat("字", 200)), repeat("字", 150));
  EXPECT_EQ(normalize_memory_description(" \n "), "");
}

// The 65,536-byte limit covers the whole file, front matter included: exactly 65,536 bytes reads,
// one byte more is refused.
TEST_F(MemoryTopics, SizeLimitIsInclusive) {
  const std::string head = "---\ntype: user\ndescription: d\n---\n";
  put("fits.md", head + std::string(65'536 - head.size(), 'x'));
  put("over.md", head + std::string(65'537 - head.size(), 'x'));
  EXPECT_EQ(read("fits").content.size(), 65'536 - head.size());
  EXPECT_EQ(read_error("over"), texts::kMemoryFileTooLarge);
  // The oversized file is left out of the listing without failing it.
  EXPECT_EQ(listed(), std::vector<std::string>{"fits"});
  // A delete reads the file first, so it is refused with the same text and the file stays.
  EXPECT_EQ(test::error_of(delete_memory_topic(folder(), "over")), texts::kMemoryFileTooLarge);
  EXPECT_TRUE(entries().contains("over.md")) << "a file that cannot be read is never deleted";
}

// Entries named like topics that are not readable topic files: left out of listings,
// refused by name, and never deleted.
TEST_F(MemoryTopics, EntriesThatAreNotReadableTopicsAreSkippedRefusedAndKept) {
  put("good.md", "---\ntype: user\ndescription: 好\n---\n正文\n");
  put("elsewhere.txt", "---\ntype: user\ndescription: 外面\n---\n正文\n");
  // The absolute link points at a copy outside the memory folder, which later shows whether
  // anything was written through it.
  const auto outside = test::make_temp_dir("outside") / "secret.md";
  std::filesystem::copy_file(memory_path() / "good.md", outside);
  std::filesystem::create_symlink(outside, memory_path() / "link.md");
  // Even a relative link to a good topic inside the same folder is refused.
  std::filesystem::create_symlink("good.md", memory_path() / "relative-link.md");
  std::filesystem::create_directory(memory_path() / "folder.md");
  ASSERT_EQ(::mkfifo((memory_path() / "fifo.md").c_str(), 0600), 0);
  {
    // Bound where its path is short, then moved in.
    std::string spot = "/tmp/quarvel-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(spot.data()), nullptr);
    const std::string bound = spot + "/s";
    // A Unix socket path must fit in sun_path; the zero-initialized address keeps the short path
    // NUL-terminated, and the rename then places the socket file in the memory folder.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(bound.begin(), bound.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // After the rename the socket entry lives in the memory folder, so closing the descriptor and
    // removing the temporary directory leave it there.
    std::filesystem::rename(bound, memory_path() / "socket.md");
    ::close(sock);
    std::filesystem::remove(spot);
  }
  // The single byte 0xE9 is not valid UTF-8, which is refused with its own text rather than as an
  // invalid file.
  put("latin1.md", "---\ntype: user\n---\ncaf\xe9\n");
  // These entries fail by name instead: a name that is not UTF-8, a capital letter, an uppercase
  // extension, the index itself and a save's leftover temporary file.
  put("\xff\xfe.md", "---\ntype: user\n---\n名字不是 UTF-8\n");
  put("Upper.md", "x");
  put("lower.MD", "x");
  put("MEMORY.md", "# 记忆索引\n");
  put(".good.md.tmp-a1b2c3", "---\ntype: user\n---\n半截");

  // Of all these entries only the regular, readable, well-named file is listed.
  EXPECT_EQ(listed(), std::vector<std::string>{"good"});
  struct Refusal {
    const char* name;
    std::string_view text;
  };
  // For each entry read, delete and save all refuse with the same text, so a save never replaces
  // such an entry.
  for (const Refusal& r : {Refusal{"link", texts::kMemoryFileInvalid}, Refusal{"relative-link", texts::kMemoryFileInvalid},
                           Refusal{"folder", texts::kMemoryFileInvalid}, Refusal{"fifo", texts::kMemoryFileInvalid},
                           Refusal{"socket", texts::kMemoryFileInvalid}, Refusal{"latin1", texts::kMemoryFileNotUtf8}}) {
    EXPECT_EQ(read_error(r.name), r.text) << r.name;
    EXPECT_EQ(test::error_of(delete_memory_topic(folder(), r.name)), r.text) << r.name;
    EXPECT_EQ(test::error_of(save(r.name)), r.text) << "a save does not replace it either: " << r.name;
  }
  // These two fail the name rule before their files are looked at.
  EXPECT_EQ(test::error_of(delete_memory_topic(folder(), "MEMORY")), texts::kMemoryNameRule);
  EXPECT_EQ(test::error_of(delete_memory_topic(folder(), "\xff\xfe")), texts::kMemoryNameRule);
  for (const char* kept : {"link.md", "relative-link.md", "folder.md", "fifo.md", "socket.md", "latin1.md",
                           "\xff\xfe.md", "MEMORY.md", ".good.md.tmp-a1b2c3"}) {
    EXPECT_TRUE(entries().contains(kept)) << kept;
  }
  // The outside copy is unchanged, so the refused save did not follow the link.
  std::ifstream secret(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "---\ntype: user\ndescription: 好\n---\n正文\n")
      << "nothing was written through the link";
}

// What `work` answers in a child process whose file modes hold even for root: the two
// capabilities that pass them by are dropped there, so a file of mode 0000 cannot be read.
std::string answer_with_file_modes_enforced(const std::function<std::string()>& work) {
  // The pipe carries the child's answer back to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Version 3 of the capability interface uses two data words, 64 bits; capability n is bit n %
    // 32 of word n / 32, and clearing it from the permitted set as well means it cannot be raised
    // again.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    bool dropped = ::syscall(SYS_capget, &header, caps) == 0;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      caps[cap / 32].effective &= ~(1u << (cap % 32));
      caps[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    dropped = dropped && ::syscall(SYS_capset, &header, caps) == 0;
    // If dropping fails, a marker text is returned that matches no expectation, so the test fails
    // instead of passing with root's rights.
    const std::string answer = dropped ? work() : "(capabilities kept)";
    // _exit ends the child without running the test framework's teardown or exit handlers a second
    // time.
    const bool written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[256];
  // Reading runs to end of file, which arrives only because the parent closed its own write end
  // before reading and the child's end closes at its exit.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  // A failed fork also lands here: the parent still reads end of file and then reports the failure
  // with whatever was read.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "(child failed) " + answer;
  }
  return answer;
}

TEST_F(MemoryTopics, AnUnreadableTopicFileIsRefusedAsNotUtf8) {
  put("locked.md", "---\ntype: user\n---\n正文\n");
  put("open.md", "---\ntype: user\n---\n正文\n");
  // Mode 0000 makes the file unreadable once the capabilities that bypass modes are gone.
  std::filesystem::permissions(memory_path() / "locked.md", std::filesystem::perms::none);
  // The folder is opened in the parent before the fork, and the child works with that held folder.
  const MemoryFolder opened = folder();
  const std::string answer = answer_with_file_modes_enforced([&] {
    std::string listing;
    for (const std::string& name : names_of(list_memory_topics(opened).value_or(std::vector<MemoryTopic>{}))) {
      listing += name + ";";
    }
    return test::error_of(read_memory_topic(opened, "locked")) + "|" + listing;
  });
  // An unreadable file is refused with the not-UTF-8 text and skipped by the listing.
  EXPECT_EQ(answer, std::string(texts::kMemoryFileNotUtf8) + "|open;") << "the locked topic is refused and not listed";
  EXPECT_TRUE(entries().contains("locked.md")) << "and kept";
}

TEST_F(MemoryTopics, ListingIsNewestFirstThenByNameAndHoldsAtMost100) {
  const auto now = std::chrono::system_clock::now();
  for (const char* name : {"b-tie", "a-tie", "old", "future", "fresh"}) put(std::string(name) + ".md", "x");
  set_written("b-tie.md", now - 5min);
  set_written("a-tie.md", now - 5min);
  written_ago("old.md", 36h);
  // One hour in the future: its age is clamped to 0, so it ties with "fresh" and the name breaks
  // the tie ("fresh" before "future"), as it does for the two files at five minutes.
  written_ago("future.md", -3600s);
  written_ago("fresh.md", 0s);
  const auto topics = list_memory_topics(folder());
  ASSERT_TRUE(topics.has_value()) << topics.error();
  EXPECT_EQ(names_of(*topics), (std::vector<std::string>{"fresh", "future", "a-tie", "b-tie", "old"}));
  EXPECT_EQ((*topics)[1].age_seconds, 0u) << "a time in the future counts as now";
  // 36 hours is 1.5 days, reported as 1 whole day.
  EXPECT_EQ(memory_topic_json((*topics)[4], false)["ageDays"], 1);

  // 105 more topics, all older than the first five, make 110 candidates; the cap of 100 keeps the
  // five plus t0 through t94 and drops t95 through t104.
  for (int i = 0; i < 105; ++i) {
    const std::string name = "t" + std::to_string(i);
    put(name + ".md", "x");
    written_ago(name + ".md", std::chrono::hours(100 + i));  // t0 newest of these
  }
  const auto capped = listed();
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.front(), "fresh");
  EXPECT_EQ(capped.back(), "t94") << "the five oldest are left out";
}

// With more candidates than a listing keeps, entries that are no readable topics take no
// place among the 100, however new they are.
TEST_F(MemoryTopics, AFullListingSkipsNewerEntriesThatAreNotReadableTopics) {
  // 101 readable topics aged 100 to 200 hours, then a newer good topic and five newer unreadable
  // entries; the 100 kept are "good" and t0 through t98, so no unreadable entry took a place.
  for (int i = 0; i < 101; ++i) {
    const std::string name = "t" + std::to_string(i);
    put(name + ".md", "---\ntype: user\n---\n正文\n");
    written_ago(name + ".md", std::chrono::hours(100 + i));  // t0 newest of these
  }
  put("good.md", "---\ntype: user\n---\n正文\n");
  std::filesystem::create_symlink("good.md", memory_path() / "link.md");
  std::filesystem::create_directory(memory_path() / "folder.md");
  ASSERT_EQ(::mkfifo((memory_path() / "fifo.md").c_str(), 0600), 0);
  // One byte over the file limit makes this file unreadable.
  put("large.md", repeat("x", kMaxMemoryFileBytes + 1));
  put("latin1.md", "---\ntype: user\n---\ncaf\xe9\n");
  for (const char* file : {"good.md", "link.md", "folder.md", "fifo.md", "large.md", "latin1.md"}) written_ago(file, 0s);
  // These two are never candidates: one breaks the name rule and the other is a temporary name.
  put("Upper.md", "x");
  put(".t5.md.tmp-a1b2c3", "x");

  const auto topics = listed();
  ASSERT_EQ(topics.size(), 100u);
  EXPECT_EQ(topics.front(), "good");
  EXPECT_EQ(topics[1], "t0");
  EXPECT_EQ(topics.back(), "t98") << "the two oldest are left out, the others left no gap";
  for (const char* skipped : {"link", "folder", "fifo", "large", "latin1", "Upper"}) {
    EXPECT_EQ(std::ranges::count(topics, std::string(skipped)), 0) << skipped;
  }
}

// The folder is held open, then its directory is removed underneath it; the listing answers empty
// instead of an error.
TEST_F(MemoryTopics, AHeldFolderRemovedMeanwhileListsAsEmpty) {
  put("good.md", "---\ntype: user\n---\n正文\n");
  const MemoryFolder held = folder();
  std::filesystem::remove_all(memory_path());
  const auto topics = list_memory_topics(held);
  ASSERT_TRUE(topics.has_value()) << topics.error();
  EXPECT_TRUE(topics->empty());
}

TEST_F(MemoryTopics, TopicJsonKeepsItsMembersInOrder) {
  // Fields in order name, type, description, content, age in seconds: two days and 5 s report
  // ageDays 2, an unknown kind takes the reference kind's title, and the flag controls whether
  // content is included.
  const MemoryTopic topic{"python-goal", "secret-kind", "摘要", "正文", 86'400 * 2 + 5};
  EXPECT_EQ(write_json(memory_topic_json(topic, true)),
            R"({"ageDays":2,"content":"正文","description":"摘要","name":"python-goal","type":"secret-kind","typeTitle":"参考信息"})");
  EXPECT_EQ(write_json(memory_topic_json(topic, false)),
            R"({"ageDays":2,"description":"摘要","name":"python-goal","type":"secret-kind","typeTitle":"参考信息"})");
}

TEST_F(MemoryTopics, SavesCheckInOrderAndWriteTheFileAndIndex) {
  struct Refused {
    const char* label;
    std::string name, type, description, content;
    std::string_view text;
  };
  // Checks run in the order name, kind, summary and body, size; each case breaks the first check
  // in that order, so its text shows which check ran first, and the body limit is 16,384 bytes.
  for (const Refused& r : std::vector<Refused>{
           {"name first", "Bad", "nope", "", "", texts::kMemoryNameRule},
           {"kind exactly", "t", "User", "", "", texts::kMemoryKindRule},
           {"kind before summary", "t", "", "d", "c", texts::kMemoryKindRule},
           {"blank summary", "t", "user", " \n ", "c", texts::kMemoryNeedsSummaryAndBody},
           {"blank body", "t", "user", "d", " \n\t", texts::kMemoryNeedsSummaryAndBody},
           {"16,385 bytes", "t", "user", "d", "  " + std::string(16'385, 'x') + "\n", texts::kMemoryTopicTooLarge},
       }) {
    EXPECT_EQ(test::error_of(save(r.name, r.type, r.description, r.content)), r.text) << r.label;
  }
  // Refused saves leave the memory folder empty, with no topic and no index.
  EXPECT_TRUE(entries().empty()) << "a refused save writes nothing";

  // The description is normalized and the body trimmed of surrounding blanks; the file holds front
  // matter with name, type and description, a blank line, then the body ending in one newline.
  auto first = save("python-goal", "learning", "  学 Python\n 到能写脚本 ", "\n  会写循环  \n");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, Json::parse(R"({"description":"学 Python 到能写脚本","name":"python-goal","type":"learning","updated":false})"));
  EXPECT_EQ(bytes_of("python-goal.md"),
            "---\nname: python-goal\ntype: learning\ndescription: 学 Python 到能写脚本\n---\n\n会写循环\n");
  // An overwrite may change the kind, and a body of exactly 16,384 bytes is accepted.
  auto second = save("python-goal", "user", "新摘要", std::string(16'384, 'y'));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["updated"], true);
  EXPECT_EQ(read("python-goal").content, std::string(16'384, 'y'));
  // The save's temporary file has been renamed into place, leaving only the topic and the index.
  EXPECT_EQ(entries(), (std::set<std::string>{"MEMORY.md", "python-goal.md"})) << "no temporary file is left";

  struct stat info {};
  ASSERT_EQ(::stat((memory_path() / "python-goal.md").c_str(), &info), 0);
  // A saved topic file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The index groups kinds in a fixed order, user before project, whatever the save order; within a
// kind the newer topic comes first, and description text is copied as is, brackets included.
TEST_F(MemoryTopics, IndexIsGeneratedByteForByte) {
  ASSERT_TRUE(save("proj-b", "project", "项目 B", "b"));
  ASSERT_TRUE(save("me", "user", "用户 [名字](x)", "a"));
  ASSERT_TRUE(save("proj-a", "project", "项目 A", "a"));
  written_ago("proj-b.md", 10s);  // proj-a is the newer one
  ASSERT_TRUE(write_memory_index(folder()));
  EXPECT_EQ(bytes_of("MEMORY.md"),
            "# 记忆索引\n\n此文件由Quarvel自动生成；请编辑各主题文件，不要改这里。\n"
            "\n## 用户画像\n\n- [me](me.md) — 用户 [名字](x)\n"
            "\n## 项目与资料\n\n- [proj-a](proj-a.md) — 项目 A\n- [proj-b](proj-b.md) — 项目 B\n");
  // Each delete rewrites the index; once every topic is gone only its header remains.
  ASSERT_TRUE(delete_memory_topic(folder(), "me"));
  ASSERT_TRUE(delete_memory_topic(folder(), "proj-a"));
  ASSERT_TRUE(delete_memory_topic(folder(), "proj-b"));
  EXPECT_EQ(bytes_of("MEMORY.md"), "# 记忆索引\n\n此文件由Quarvel自动生成；请编辑各主题文件，不要改这里。\n");
}

// 100 readable topics already exist, so a new name is refused while replacing an existing one
// still succeeds.
TEST_F(MemoryTopics, TheHundredthTopicIsTheLastNewOne) {
  for (int i = 0; i < 100; ++i) put("t" + std::to_string(i) + ".md", "x");
  EXPECT_EQ(test::error_of(save("one-more")), texts::kMemoryTopicsFull);
  auto replaced = save("t7");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ((*replaced)["updated"], true);
  // 70,000 bytes exceeds the 65,536-byte limit, so t7 no longer counts and the count drops to 99,
  // leaving room for one new topic.
  put("t7.md", std::string(70'000, 'x'));  // unreadable now: no longer counted
  EXPECT_TRUE(save("one-more").has_value());
}

TEST_F(MemoryTopics, DeletingAMissingTopic) {
  EXPECT_EQ(test::error_of(delete_memory_topic(folder(), "nothing")), texts::kMemoryTopicMissing);
  put("kept.md", "---\ntype: user\n---\nx\n");
  // Deleting an existing topic removes its file and rewrites the index, which leaves MEMORY.md as
  // the only entry.
  auto deleted = delete_memory_topic(folder(), "kept");
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, Json::parse(R"({"deleted":true,"name":"kept"})"));
  EXPECT_EQ(entries(), std::set<std::string>{"MEMORY.md"});
}

// The topic is written before the index; an index that is a folder or a link fails the save
// afterwards, and the link is left in place rather than written through.
TEST_F(MemoryTopics, AnIndexThatIsAFolderOrLinkFailsTheSaveAfterTheTopic) {
  std::filesystem::create_directories(memory_path() / "MEMORY.md");
  EXPECT_EQ(test::error_of(save("t")), texts::kMemoryFileInvalid);
  EXPECT_EQ(read("t").content, "正文") << "the topic stays written";
  std::filesystem::remove(memory_path() / "MEMORY.md");
  std::filesystem::create_symlink("/dev/null", memory_path() / "MEMORY.md");
  EXPECT_EQ(test::error_of(save("t")), texts::kMemoryFileInvalid);
  EXPECT_TRUE(std::filesystem::is_symlink(memory_path() / "MEMORY.md"));
}

}  // namespace
}  // namespace quarvel
