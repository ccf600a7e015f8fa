// Documents at scale: an account holding DOCUMENTS generated documents of mixed Chinese and
// English text (100,000 by default), all in one local workspace.
//
//   bench_documents [DOCUMENTS [QUERIES [SAVES]]]
//
// - search: QUERIES searches (1,000 by default) of 3 to 10 characters cut from the
//   documents themselves (a tenth made up, finding nothing), each timed three ways, in turn:
//   `search_documents` through the real dispatch as the page calls it (task, session gate,
//   blocking job, JSON answer); the same statements (the index probe that picks the plan,
//   then the search) run directly on the account's connection; and a LIKE scan of titles
//   and bodies with the same order and limit.
//   Median and 95th percentile of each; targets: the command within 1.5x of the direct
//   statement and at least 50x faster than the scan at the 95th percentile.
// - save: SAVES `save_document` commands (2,000 by default), each its own durable commit,
//   beside the same INSERT run directly, one transaction each.
// - open + mirror: the account opened again and a whole Markdown mirror pass over every
//   document (each file written beside its target, fsynced and renamed), then the steady
//   state: the next opening's pass with nothing left to write.
//
// The folder is made below $TMPDIR (else /tmp) and removed at the end unless
// QUARVEL_BENCH_KEEP is set; its file system decides what an fsync costs.
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "auth/account_key.hpp"
#include "common/text.hpp"
#include "store/account_database.hpp"
#include "store/documents.hpp"
#include "store/markdown_mirror.hpp"
#include "support/page_account.hpp"

namespace {

using namespace quarvel;
using bench::call_command;
using bench::error_of;
using bench::PageAccount;
using bench::succeeded;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// ---- Text generation ---------------------------------------------------------------

constexpr std::string_view kHanzi =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后"
    "多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还"
    "因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结"
    "解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级"
    "少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领"
    "七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每"
    "目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影"
    "算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准"
    "精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听"
    "该铁价严";

constexpr const char* kEnglish[] = {
    "matrix",   "vector",     "eigenvalue", "derivative", "integral",  "function",  "theorem",   "proof",
    "lemma",    "equation",   "variable",   "constant",   "limit",     "series",    "sequence",  "graph",
    "network",  "protocol",   "algorithm",  "complexity", "memory",    "cache",     "thread",    "process",
    "kernel",   "compiler",   "syntax",     "grammar",    "vocabulary", "sentence", "paragraph", "essay",
    "history",  "dynasty",    "empire",     "revolution", "economy",   "market",    "price",     "supply",
    "demand",   "energy",     "momentum",   "velocity",   "gravity",   "friction",  "circuit",   "voltage",
    "current",  "resistance", "molecule",   "atom",       "electron",  "reaction",  "enzyme",    "protein",
    "cell",     "gene",       "evolution",  "species",    "climate",   "ocean",     "river",     "mountain",
    "poem",     "novel",      "chapter",    "character",  "author",    "reader",    "lesson",    "homework",
    "exam",     "review",     "notes",      "summary",    "question",  "answer",    "example",   "exercise",
    "practice", "teacher",    "student",    "classroom",  "schedule",  "deadline",  "project",   "report",
    "data",     "model",      "analysis",   "result",     "method",    "sample",    "survey",    "statistics",
    "probability", "random",  "normal",     "variance",   "mean",      "median",    "outlier",   "regression",
};

// A vocabulary of words drawn with Zipf-like weights, so that some words (and their
// trigrams) are everywhere and most are rare, as in real notes.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : random_(seed) {
    std::vector<std::string> hanzi;
    for (std::size_t at = 0; at < kHanzi.size();) {
      std::size_t length = 1;
      while (at + length < kHanzi.size() && (static_cast<unsigned char>(kHanzi[at + length]) & 0xC0) == 0x80) {
        ++length;
      }
      hanzi.emplace_back(kHanzi.substr(at, length));
      at += length;
    }
    std::uniform_int_distribution<std::size_t> pick(0, hanzi.size() - 1);
    std::uniform_int_distribution<int> word_length(2, 4);
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      for (int n = word_length(random_); n > 0; --n) word += hanzi[pick(random_)];
      words_.push_back(std::move(word));
      chinese_.push_back(true);
    }
    for (const char* word : kEnglish) {
      words_.emplace_back(word);
      chinese_.push_back(false);
    }
    order_.resize(words_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::shuffle(order_.begin(), order_.end(), random_);
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= words_.size(); ++rank) weights.push_back(1.0 / static_cast<double>(rank));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // `words` words; Chinese words run together, English ones are spaced, with punctuation.
  std::string text(int words) {
    std::string out;
    bool last_english = false;
    std::uniform_int_distribution<int> punctuation(0, 11);
    for (int i = 0; i < words; ++i) {
      const std::size_t index = order_[zipf_(random_)];
      const bool english = !chinese_[index];
      if (english && !out.empty()) out += ' ';
      else if (last_english) out += ' ';
      out += words_[index];
      last_english = english;
      const int mark = punctuation(random_);
      if (mark == 0) out += english ? ", " : "，";
      if (mark == 1) out += english ? ". " : "。";
      if (mark == 2 && i % 40 == 39) out += "\n\n";
    }
    return out;
  }

  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
  std::vector<std::string> words_;
  std::vector<bool> chinese_;
  std::vector<std::size_t> order_;  // rank -> word
  std::discrete_distribution<std::size_t> zipf_;
};

const char* kKinds[] = {"goal", "note", "material", "lesson", "class", "assignment"};

// ---- Statistics ---------------------------------------------------------------------

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

void print_row(const char* what, const std::vector<double>& ms) {
  std::printf("  %-38s median %9.3f ms   p95 %9.3f ms\n", what, percentile(ms, 0.5), percentile(ms, 0.95));
}

// Runs a summary statement to its end and reads every column, as a caller of SQLite would.
std::size_t run_statement(SqliteDb& db, const std::string& sql, const std::string& workspace,
                          const std::string& parameter) {
  auto statement = db.prepare(sql);
  if (!statement) {
    std::fprintf(stderr, "%s\n", statement.error().c_str());
    std::exit(1);
  }
  (void)statement->bind_text(1, workspace);
  (void)statement->bind_text(2, parameter);
  std::size_t rows = 0;
  while (auto more = statement->step()) {
    if (!*more) break;
    for (int column : {0, 1, 2, 3, 4, 7}) (void)statement->column_text(column);
    for (int column : {5, 6}) (void)statement->column_int64(column);
    ++rows;
  }
  return rows;
}

std::string like_pattern(std::string_view query) {
  std::string pattern = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

std::vector<std::string> make_queries(TextMaker& maker, const std::vector<std::string>& samples, int count) {
  std::vector<std::string> queries;
  auto& random = maker.random();
  std::uniform_int_distribution<std::size_t> sample(0, samples.size() - 1);
  std::uniform_int_distribution<int> length(3, 10);
  std::uniform_int_distribution<int> made_up(0, 9);
  while (static_cast<int>(queries.size()) < count) {
    if (made_up(random) == 0) {
      queries.push_back("zq" + std::to_string(random() % 100000) + "无此");
      continue;
    }
    const std::string& text = samples[sample(random)];
    const std::size_t chars = count_chars(text);
    const auto want = static_cast<std::size_t>(length(random));
    if (chars < want) continue;
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, chars - want)(random);
    const std::string_view head = prefix_chars(text, start);
    const std::string_view piece = prefix_chars(std::string_view(text).substr(head.size()), want);
    const std::string_view trimmed = trim_white_space(piece);
    if (count_chars(trimmed) < kTrigramSearchMinChars || trimmed.find('\n') != std::string_view::npos) continue;
    queries.emplace_back(trimmed);
  }
  return queries;
}

std::string filesystem_of(const std::filesystem::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return "?";
  switch (info.f_type) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x9123683E:
      return "btrfs";
    case 0x58465342:
      return "xfs";
    default:
      return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int documents = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int query_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int save_count = argc > 3 ? std::atoi(argv[3]) : 2000;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarvel-bench-docs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  std::printf("bench_documents: %d documents, %d queries, %d saves, in %s (%s)\n", documents, query_count, save_count,
              root.c_str(), filesystem_of(root).c_str());

  TextMaker maker(20240611);
  std::vector<std::string> samples;  // some titles and bodies, for the queries
  std::size_t body_bytes = 0;
  {
    PageAccount account = bench::sign_in_page_account(root);

    // Saves through the command, beside the same INSERT run directly.
    std::vector<double> command_saves;
    std::vector<double> direct_saves;
    for (int i = 0; i < save_count; ++i) {
      Json input{{"workspaceId", account.workspace}, {"kind", kKinds[i % 6]}, {"title", maker.text(5)},
                 {"body", maker.text(120)}, {"status", "draft"}};
      auto start = Steady::now();
      auto outcome = call_command(account, "save_document", Json{{"accessId", account.access_id}, {"input", input}});
      command_saves.push_back(ms_since(start));
      if (!succeeded(outcome)) {
        std::fprintf(stderr, "save failed: %s\n", error_of(outcome).c_str());
        return 1;
      }
      auto db = account.store->connection->lock();
      start = Steady::now();
      auto inserted = (*db)->run(
          "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) "
          "VALUES(?1,?2,?3,?4,?5,?6,1,?7)",
          {"direct-" + std::to_string(i), account.workspace, kKinds[i % 6], input["title"].get<std::string>(),
           input["body"].get<std::string>(), "draft", std::int64_t{i}});
      direct_saves.push_back(ms_since(start));
      if (!inserted) return 1;
    }
    auto per_second = [](const std::vector<double>& ms) {
      double total = 0;
      for (double one : ms) total += one;
      return 1000.0 * static_cast<double>(ms.size()) / total;
    };
    std::printf("save (%d of each, one durable commit each):\n", save_count);
    print_row("save_document command", command_saves);
    print_row("same INSERT run directly", direct_saves);
    std::printf("  throughput: command %.0f saves/s, direct %.0f saves/s\n", per_second(command_saves),
                per_second(direct_saves));

    // The rest of the documents in bulk, through the same triggers.
    const auto load_start = Steady::now();
    {
      auto db = account.store->connection->lock();
      (void)(*db)->exec("BEGIN");
      std::mt19937 random(7);
      for (int i = 2 * save_count; i < documents; ++i) {
        std::string title = maker.text(3 + static_cast<int>(random() % 8));
        std::string body = maker.text(40 + static_cast<int>(random() % 400));
        body_bytes += body.size();
        if (i % 97 == 0) samples.push_back(body);
        if (i % 211 == 0) samples.push_back(title);
        auto inserted = (*db)->run(
            "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) "
            "VALUES(?1,?2,?3,?4,?5,?6,1,?7)",
            {"doc-" + std::to_string(i), account.workspace, kKinds[i % 6], title, body, "draft",
             std::int64_t{1700000000000 + i}});
        if (!inserted) {
          std::fprintf(stderr, "%s\n", inserted.error().c_str());
          return 1;
        }
      }
      (void)(*db)->exec("COMMIT");
    }
    std::printf("loaded %d more documents (%.1f MiB of bodies) in %.1f s\n", documents - 2 * save_count,
                static_cast<double>(body_bytes) / 1048576.0, ms_since(load_start) / 1000.0);

    // Searches: each query three ways, in turn, after a warm-up round of the first two.
    auto queries = make_queries(maker, samples, query_count);
    std::vector<double> command_ms, direct_ms, store_ms, scan_ms;
    std::size_t found = 0;
    const std::string scan_sql = std::string(kDocumentSummaryColumns) +
                                 " WHERE workspace_id=?1 AND (title LIKE ?2 ESCAPE '\\' OR body LIKE ?2 ESCAPE '\\')"
                                 " ORDER BY updated_at DESC LIMIT 50";
    for (int round = 0; round < 2; ++round) {
      for (const auto& query : queries) {
        // The command and the direct statements take turns going first, so neither gets
        // the pages the other has just read.
        auto run_command = [&](double& ms) {
          const auto start = Steady::now();
          auto outcome = call_command(account, "search_documents",
                              Json{{"accessId", account.access_id}, {"workspaceId", account.workspace}, {"query", query}});
          ms = ms_since(start);
          if (!succeeded(outcome)) {
            std::fprintf(stderr, "search failed: %s\n", error_of(outcome).c_str());
            std::exit(1);
          }
          return std::get<Answer>(outcome).json().size();
        };
        auto run_direct = [&](double& ms) {
          auto db = account.store->connection->lock();
          const auto start = Steady::now();
          auto search = plan_document_search(**db, query);
          if (!search) {
            std::fprintf(stderr, "%s\n", search.error().c_str());
            std::exit(1);
          }
          const std::size_t found_rows = run_statement(**db, search->sql, account.workspace, search->parameter);
          ms = ms_since(start);
          return found_rows;
        };
        double command = 0;
        double direct = 0;
        double store_op = 0;
        double scan = 0;
        const bool command_first = (&query - queries.data()) % 2 == 0;
        std::size_t answered = 0;
        if (command_first) answered = run_command(command);
        const std::size_t rows = run_direct(direct);
        if (!command_first) answered = run_command(command);
        {
          const auto start = Steady::now();
          auto rows_json = search_document_rows(*account.store->connection, account.workspace, query);
          store_op = ms_since(start);
          if (!rows_json) return 1;
        }
        if (round == 1) {  // the scan is slow enough to warm itself
          auto db = account.store->connection->lock();
          const auto start = Steady::now();
          (void)run_statement(**db, scan_sql, account.workspace, like_pattern(query));
          scan = ms_since(start);
        }
        if (rows != answered) {
          std::fprintf(stderr, "the command and the statement disagree on %s\n", query.c_str());
          return 1;
        }
        if (round == 1) {
          command_ms.push_back(command);
          direct_ms.push_back(direct);
          store_ms.push_back(store_op);
          scan_ms.push_back(scan);
          found += rows;
        }
      }
    }
    std::printf("search (%zu queries of 3 to 10 characters, %.1f results each on average):\n", queries.size(),
                static_cast<double>(found) / static_cast<double>(queries.size()));
    print_row("search_documents command", command_ms);
    print_row("same statement run directly", direct_ms);
    print_row("store operation on this thread", store_ms);
    print_row("LIKE scan, same order and limit", scan_ms);
    const double p95_command = percentile(command_ms, 0.95);
    const double p95_direct = percentile(direct_ms, 0.95);
    const double p95_scan = percentile(scan_ms, 0.95);
    std::printf("  p95: command / direct %.2fx (target <= 1.5x: %s); scan / command %.0fx (target >= 50x: %s)\n",
                p95_command / p95_direct, p95_command <= 1.5 * p95_direct ? "met" : "MISSED",
                p95_scan / p95_command, p95_scan >= 50 * p95_command ? "met" : "MISSED");
  }

  // Open and mirror: the store above is gone; a fresh opening of the same account, then
  // the whole pass on this thread, as the opening's mirror thread runs it.
  const std::string key = account_key("http://127.0.0.1:9/", "bench-user");
  const auto database = root / "accounts" / key / "workspace.sqlite";
  for (int round = 0; round < 2; ++round) {
    const auto start = Steady::now();
    auto opened = open_account_database(database, system_clock_source());
    if (!opened) return 1;
    const double open_ms = ms_since(start);
    AccountConnection connection(std::move(*opened));
    const auto pass_start = Steady::now();
    const MirrorTally tally = run_markdown_mirror(MirrorPass{root / "files", key}, connection);
    const double pass_ms = ms_since(pass_start);
    std::printf("%s: open %.1f ms, mirror pass %.1f ms (%d files written, %d failed)\n",
                round == 0 ? "open + mirror, first opening" : "open + mirror, next opening (steady state)", open_ms,
                pass_ms, tally.mirrored, tally.failed);
  }

  if (std::getenv("QUARVEL_BENCH_KEEP") != nullptr) {
    std::printf("kept %s\n", root.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  return 0;
}
