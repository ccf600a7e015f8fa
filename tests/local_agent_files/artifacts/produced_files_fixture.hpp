#pragma once
// A chat of an account database on a real file, its outputs folder and, on request, a work
// folder added as a project of its workspace and bound to a second chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_folder/project_folders.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "local_agent_store/projects.hpp"

namespace quarvel::test {

class ProducedFilesTest : public ChatStoreTest {
 protected:
  ProducedFilesTest() : chat_(create_id()) {}

  std::filesystem::path outputs() { return must(chat_outputs_dir(*store_, kWorkspace, chat_)); }

  // A folder added as a project of the workspace, and a new chat bound to it.
  std::string add_project_chat(const std::string& label = "work") {
    project_folder_ = make_temp_dir("project") / label;
    std::filesystem::create_directories(project_folder_);
    auto inspected = must(inspect_folder(project_folder_));
    project_folder_ = inspected.path;
    {
      auto db = must(connection_->lock());
      project_id_ = must(add_project_row(*db, kWorkspace, inspected.label, inspected.path, inspected.identity));
    }
    NewChat chat;
    chat.project_id = project_id_;
    return create_id(kWorkspace, chat);
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  std::string chat_;
  std::filesystem::path project_folder_;
  std::string project_id_;
};

}  // namespace quarvel::test
