// Runs one Markdown mirror pass over an account database as the core would, and stops
// dead part-way when asked, so that tests can kill it there. Usage:
//   quarvel-mirror-pass DATABASE FILES_DIR ACCOUNT_KEY PAUSE_AT
// When the pass is about to give its PAUSE_AT-th new file its name (0: never), it writes
// "paused" on standard output and waits to be killed. Otherwise it ends by writing
// {"failed":F,"mirrored":M} and exits 0. Any failure: its text on standard error, exit 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/clock.hpp"
#include "common/file_ops.hpp"
#include "common/json.hpp"
#include "store/account_database.hpp"
#include "store/markdown_mirror.hpp"

namespace {

class PausingOps final : public quarvel::FileOps {
 public:
  explicit PausingOps(long pause_at) : pause_at_(pause_at) {}

  quarvel::Status rename_no_replace(const std::string& from, const std::string& to) override {
    if (++files_ == pause_at_) {
      std::cout << "paused" << std::endl;
      for (;;) ::pause();
    }
    return FileOps::rename_no_replace(from, to);
  }

 private:
  long pause_at_;
  long files_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc != 5) {
    std::cerr << "usage: quarvel-mirror-pass DATABASE FILES_DIR ACCOUNT_KEY PAUSE_AT\n";
    return 1;
  }
  auto db = open_account_database(argv[1], system_clock_source());
  if (!db) {
    std::cerr << db.error() << '\n';
    return 1;
  }
  AccountConnection connection(std::move(*db));
  PausingOps ops(std::atol(argv[4]));
  const MirrorTally tally = run_markdown_mirror(MirrorPass{argv[2], argv[3]}, connection, ops);
  std::cout << write_json(Json{{"mirrored", tally.mirrored}, {"failed", tally.failed}}) << std::endl;
  return 0;
}
