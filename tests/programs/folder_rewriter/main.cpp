// Rewrites one file of a folder over and over, each time with the other of two contents,
// as the folder tools' edits do, until it is killed: for the test that kills it at random
// moments and checks that the file always holds one whole content.
//   quarvel-folder-rewriter FOLDER NAME SIZE
// The two contents are SIZE bytes of "a" and SIZE bytes of "b". Prints "ready" once its
// first rewrite is done; exits 1 on any failure.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "local_agent_folder/safe_files.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: quarvel-folder-rewriter FOLDER NAME SIZE\n");
    return 2;
  }
  const OwnedFd folder(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 1;
  const std::string name = argv[2];
  const std::size_t size = std::stoul(argv[3]);
  for (bool announced = false;;) {
    auto current = read_utf8_text(folder.get(), name, size);
    if (!current) {
      std::fprintf(stderr, "read: %s\n", current.error().c_str());
      return 1;
    }
    const std::string next(size, current->text.starts_with('a') ? 'b' : 'a');
    if (auto written = write_text_atomically(folder.get(), name, &*current, next); !written) {
      std::fprintf(stderr, "write: %s\n", written.error().c_str());
      return 1;
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
  }
}
