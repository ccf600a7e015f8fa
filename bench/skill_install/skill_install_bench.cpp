// Installing a library skill of 65,536 bytes from the skill library's stand-in on loopback:
// the download (a fresh client, the piecewise cap, SHA-256, UTF-8) and the store's insert,
// beside its floor: one GET of the same file on a fresh client with the whole body taken at
// once, and its SHA-256. The account gates (the service's membership check, cached) are left
// out of both. Medians of RUNS per side, the sides interleaved. Target: within 1.2x, with the
// account database on tmpfs (/dev/shm), so that the figure is the install's own work.
//
// The same install into a database on the disk of /tmp is printed beside it: the account
// database commits with synchronous=FULL, so each install waits for the disk's flush, which
// no GET pays and which depends on the disk alone.
//
//   bench_skill_install [RUNS]    (default 300)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/hashes.hpp"
#include "common/http_client.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/skill_library/skill_download.hpp"
#include "services/fake_services.hpp"
#include "services/skill_library_host.hpp"
#include "store/account_database.hpp"
#include "support/must.hpp"

namespace {

using namespace quarvel;
using bench::must;
using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr double kTarget = 1.2;
constexpr const char* kWorkspace = "bench-workspace";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 65,536 bytes of Markdown with Chinese text, as a library file might be.
std::string library_text() {
  std::string text = bench::repeat("## 复习卡\n- 一张卡只考一件事，答案简短唯一。\n", 2000);
  text.resize(65'536 - 1);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  text.append(65'536 - text.size(), '\n');
  return text;
}

// An account database in a fresh folder, removed at the end.
struct Database {
  explicit Database(std::string pattern)
      : folder(make_folder(std::move(pattern))),
        connection(must(open_account_database(folder + "/workspace.sqlite", system_clock_source()))) {}
  ~Database() {
    for (const char* name : {"/workspace.sqlite", "/workspace.sqlite-wal", "/workspace.sqlite-shm"}) {
      std::remove((folder + name).c_str());
    }
    rmdir(folder.c_str());
  }
  static std::string make_folder(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "failed: cannot make %s\n", pattern.c_str());
      std::exit(2);
    }
    return pattern;
  }
  void clear() {
    auto db = must(connection.lock());
    must(db->run("DELETE FROM local_personal_skills"));
  }

  std::string folder;
  AccountConnection connection;
};

std::string bare_get(const std::string& address) {
  auto client = must(HttpClient::create(HttpClientOptions{}));
  auto url = must(Url::parse(address));
  auto reply = client.send(HttpRequest("GET", std::move(url)));
  if (!reply || reply->status != 200) {
    std::fprintf(stderr, "failed: the bare GET\n");
    std::exit(2);
  }
  return sha256_hex(reply->body);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  if (runs < 1) {
    std::fputs("usage: bench_skill_install [RUNS]\n", stderr);
    return 2;
  }
  fake::ServiceHost services;
  auto library = fake::add_skill_library_host(services);
  if (!services.start()) {
    std::fputs("failed: cannot bind a loopback port\n", stderr);
    return 2;
  }
  const std::string base = services.base_url() + "skill-library/";
  setenv("QUARVEL_SKILL_LIBRARY_BASE", base.c_str(), 1);
  const std::string text = library_text();
  library->serve("bench.md", {.body = text, .content_type = "text/markdown"});
  const std::string digest = sha256_hex(text);
  const CatalogueSkill row{"library:bench", "测试", "测试用", "bench.md", digest, ""};

  Database memory("/dev/shm/bench-install-XXXXXX");
  Database disk("/tmp/bench-install-XXXXXX");

  std::vector<double> install_times;
  std::vector<double> download_times;
  std::vector<double> disk_times;
  std::vector<double> floor_times;
  const auto install_once = [&] {
    memory.clear();
    const auto start = SteadyClock::now();
    const std::string downloaded = must(download_library_skill(row));
    const auto got = SteadyClock::now();
    must(insert_library_skill(memory.connection, kWorkspace, row, downloaded));
    install_times.push_back(Micros(SteadyClock::now() - start).count());
    download_times.push_back(Micros(got - start).count());
  };
  const auto floor_once = [&] {
    const auto start = SteadyClock::now();
    if (bare_get(base + "bench.md") != digest) {
      std::fprintf(stderr, "failed: the bare GET read other bytes\n");
      std::exit(2);
    }
    floor_times.push_back(Micros(SteadyClock::now() - start).count());
  };
  for (int i = 0; i < runs; ++i) {
    // Each side goes first every other time: a request right after another is cheaper.
    if (i % 2 == 0) {
      install_once();
      floor_once();
    } else {
      floor_once();
      install_once();
    }
    disk.clear();
    const auto start = SteadyClock::now();
    must(insert_library_skill(disk.connection, kWorkspace, row, must(download_library_skill(row))));
    disk_times.push_back(Micros(SteadyClock::now() - start).count());
  }
  services.stop();
  const double install = median(install_times);
  const double floor = median(floor_times);
  std::printf("install of %zu bytes (download, checks, insert on tmpfs): median %.0f us, of which the download %.0f us\n",
              text.size(), install, median(download_times));
  std::printf("floor, a bare GET and SHA-256: median %.0f us\n", floor);
  std::printf("ratio %.2fx (target within %.1fx) %s\n", install / floor, kTarget,
              install <= kTarget * floor ? "ok" : "MISSED");
  std::printf("the same install into a database on the disk of /tmp (a flushed commit): median %.0f us\n",
              median(disk_times));
  return install <= kTarget * floor ? 0 : 1;
}
