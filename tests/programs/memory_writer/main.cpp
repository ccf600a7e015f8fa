// quarvel-memory-writer ACCOUNT_FOLDER
//
// Rewrites the topics "alpha" and "beta" of workspace "w1" in turn, forever, through the
// memory store, each time with the next of three versions ("版本 0" .. "版本 2", a body of
// 16 KiB). Prints "ready" once the folder is open; a test kills it at random moments.
#include <cstdio>
#include <string>

#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_writes.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarvel-memory-writer ACCOUNT_FOLDER\n");
    return 2;
  }
  auto folder = quarvel::memory_dir(argv[1], "w1", /*create=*/true);
  if (!folder || !*folder) {
    std::fprintf(stderr, "no memory folder: %s\n", folder ? "absent" : folder.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned round = 0;; ++round) {
    const std::string version = std::to_string(round / 2 % 3);
    std::string body;
    while (body.size() < 16'000) body += "内容" + version;
    auto saved = quarvel::save_memory_topic(**folder, round % 2 ? "beta" : "alpha", "user", "版本 " + version, body);
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 1;
    }
  }
}
