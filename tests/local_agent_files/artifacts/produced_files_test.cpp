// Produced files: the outputs folder, file locations, the name and the save of a generated
// picture, and present_file, on a real account database and real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_agent/tools/tool_table.hpp"
#include "local_agent_files/artifacts/artifact_texts.hpp"
#include "local_agent_files/artifacts/generated_images.hpp"
#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_files/artifacts/present_file.hpp"
#include "local_agent_files/artifacts/produced_files_fixture.hpp"
#include "local_agent_files/file_texts.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::must;

// The explicit length of 16 keeps the embedded zero-free binary header whole. The saved result
// must report this same byte count.
constexpr std::string_view kPng("\x89PNG\r\n\x1a\n-picture", 16);
// The fixture's clock: 2025-01-01 00:00:00 UTC.
constexpr const char* kClockName = "image-1735689600000.png";

class ProducedFiles : public test::ProducedFilesTest {
 protected:
  Result<Json> save(const Json& arguments, std::string_view png = kPng, const std::string& chat = {}) {
    return save_generated_image(*store_, kWorkspace, chat.empty() ? chat_ : chat, arguments, png, clock_);
  }
  Status check(const Json& arguments, const std::string& chat = {}) {
    return check_image_destination(*store_, kWorkspace, chat.empty() ? chat_ : chat, arguments, clock_);
  }
  Result<Json> present(const Json& arguments, const std::string& chat = {}) {
    return present_file(*store_, kWorkspace, chat.empty() ? chat_ : chat, arguments);
  }
};

TEST_F(ProducedFiles, ThePictureNameComesFromThePathOrTheTime) {
  struct Case {
    const char* name;
    Json arguments;
    // Cases with a null "expected" must fail with the missing-path text instead of yielding a
    // name.
    const char* expected;  // null: kImagePathMissing
  };
  // The rules these cases trace: missing or non-object arguments give the clock name. Surrounding
  // spaces, wide ones included, and leading "./" runs are trimmed. ".png" is appended unless the
  // name already ends in it in any case. A path that is not text, or that is blank after trimming,
  // is refused.
  const std::vector<Case> cases = {
      {"no path", Json{{"prompt", "猫"}}, kClockName},
      {"arguments not an object", Json::array(), kClockName},
      {"./sketch", Json{{"path", "./sketch"}}, "sketch.png"},
      {"spaces and ./ twice", Json{{"path", " ././a/b.PNG "}}, "a/b.PNG"},
      {"wide spaces", Json{{"path", "\u3000cat\u3000"}}, "cat.png"},
      {"another extension", Json{{"path", "cat.jpg"}}, "cat.jpg.png"},
      {"upper-case extension kept", Json{{"path", "cat.PnG"}}, "cat.PnG"},
      {".png alone", Json{{"path", ".png"}}, ".png"},
      {"./ inside kept", Json{{"path", "a/./b"}}, "a/./b.png"},
      {"null", Json{{"path", nullptr}}, nullptr},
      {"number", Json{{"path", 7}}, nullptr},
      {"blank", Json{{"path", "  "}}, nullptr},
      {"only ./", Json{{"path", " ././ "}}, nullptr},
  };
  for (const Case& c : cases) {
    auto name = image_output_name(c.arguments, clock_);
    if (c.expected == nullptr) {
      EXPECT_EQ(error_of(name), test::texts::kImagePathMissing) << c.name;
    } else {
      ASSERT_TRUE(name.has_value()) << c.name << ": " << name.error();
      EXPECT_EQ(*name, c.expected) << c.name;
    }
  }
}

TEST_F(ProducedFiles, APictureWithoutAPathIsNamedByTheTimeInTheOutputs) {
  auto saved = save(Json{{"prompt", "猫"}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // A picture saved to outputs reports a null projectId, and its byte count is that of the data
  // written.
  EXPECT_EQ(*saved, (Json{{"bytes", kPng.size()}, {"location", "output"}, {"path", kClockName}, {"projectId", nullptr}}));
  // The dump fixes the key order and the exact serialized form the tool returns.
  EXPECT_EQ(saved->dump(), R"({"bytes":16,"location":"output","path":"image-1735689600000.png","projectId":null})");
  EXPECT_EQ(read_file(outputs() / kClockName), kPng);
  EXPECT_EQ(outputs().filename(), "outputs");
  // The outputs folder is named "outputs" and sits in the chat's folder, the same one the lookup
  // returns again.
  EXPECT_EQ(outputs().parent_path(), must(chat_outputs_dir(*store_, kWorkspace, chat_)).parent_path());
}

TEST_F(ProducedFiles, PathsAreTrimmedAndTheirFoldersMade) {
  auto sketch = save(Json{{"path", "./sketch"}});
  ASSERT_TRUE(sketch.has_value()) << sketch.error();
  EXPECT_EQ((*sketch)["path"], "sketch.png");
  auto nested = save(Json{{"path", " ././a/b.PNG "}, {"location", "output"}});
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_EQ((*nested)["path"], "a/b.PNG");
  EXPECT_EQ(read_file(outputs() / "a" / "b.PNG"), kPng);
  // Only the top-level entries are listed, so the nested picture shows as its folder "a".
  EXPECT_EQ(names_in(outputs()), (std::set<std::string>{"a", "sketch.png"}));
}

TEST_F(ProducedFiles, ATakenNameIsNumberedNeverReplaced) {
  std::vector<std::string> paths;
  for (const std::string png : {"one", "two", "three"}) {
    auto saved = save(Json{{"path", "charts/chart.png"}}, png);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    paths.push_back((*saved)["path"]);
    EXPECT_EQ((*saved)["bytes"], png.size());
  }
  // A taken name gets "-2", "-3" and so on before its extension. Earlier files keep their bytes.
  EXPECT_EQ(paths, (std::vector<std::string>{"charts/chart.png", "charts/chart-2.png", "charts/chart-3.png"}));
  EXPECT_EQ(read_file(outputs() / "charts" / "chart.png"), "one");
  EXPECT_EQ(read_file(outputs() / "charts" / "chart-3.png"), "three");

  // A name without an extension, and one whose only dot starts it.
  EXPECT_EQ(must(save(Json{{"path", "plain"}}))["path"], "plain.png");
  EXPECT_EQ(must(save(Json{{"path", ".png"}}))["path"], ".png");
  // A name whose only dot starts it has no extension to number before, so the number goes at the
  // end.
  EXPECT_EQ(must(save(Json{{"path", ".png"}}))["path"], ".png-2");
}

TEST_F(ProducedFiles, AnEntryOfAnyKindTakesAName) {
  // A folder, a dangling link and a FIFO each count as taking a name, so the save goes on to "-4".
  // It never writes through or over them.
  fs::create_directory(outputs() / "pic.png");
  fs::create_symlink(outputs() / "nowhere", outputs() / "pic-2.png");
  ASSERT_EQ(::mkfifo((outputs() / "pic-3.png").c_str(), 0600), 0);
  auto saved = save(Json{{"path", "pic.png"}});
  // The check before the request refuses the folder; the save itself only numbers.
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ((*saved)["path"], "pic-4.png");
  EXPECT_EQ(read_file(outputs() / "pic-4.png"), kPng);
}

TEST_F(ProducedFiles, NinetyNineTakenNamesEndTheSave) {
  write_file(outputs() / "chart.png", "taken");
  for (int n = 2; n <= 99; ++n) write_file(outputs() / ("chart-" + std::to_string(n) + ".png"), "taken");
  // chart.png and chart-2 to chart-99 make 99 taken names. The save stops there rather than trying
  // "-100", and writes nothing.
  EXPECT_EQ(error_of(save(Json{{"path", "chart.png"}})), test::texts::kImageNamesTaken);
  EXPECT_EQ(names_in(outputs()).size(), 99u);
}

TEST_F(ProducedFiles, ANumberedNamePastTheLimitFailsOnlyOnceThePlainOneIsTaken) {
  const std::string name = std::string(251, 'a') + ".png";  // 255 bytes
  auto first = save(Json{{"path", name}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["path"], name);
  // The plain name is 255 bytes and fits. Its numbered form, "-2" added, would be 257 bytes, so
  // the second save fails with the too-long text.
  EXPECT_EQ(error_of(save(Json{{"path", name}})), test::texts::kImageNameTooLong);
  EXPECT_EQ(names_in(outputs()), std::set<std::string>{name});
}

TEST_F(ProducedFiles, TheDestinationIsCheckedBeforeAnythingIsAskedFor) {
  // A new folder on the way is fine and not made; an existing picture is numbered later.
  EXPECT_TRUE(check(Json{{"path", "new/pic.png"}}).has_value());
  // The check made no folder. Folders on the way are made only by the save itself.
  EXPECT_FALSE(fs::exists(outputs() / "new"));
  write_file(outputs() / "old.png", "x");
  // An existing plain file passes the check, since the save numbers it later.
  EXPECT_TRUE(check(Json{{"path", "old.png"}}).has_value());
  EXPECT_TRUE(check(Json::object()).has_value());

  fs::create_directory(outputs() / "pic.png");
  fs::create_symlink(outputs() / "old.png", outputs() / "link.png");
  fs::create_directory_symlink(outputs(), outputs() / "linked");
  struct Case {
    const char* name;
    Json arguments;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"a folder at the name", Json{{"path", "pic.png"}}, test::texts::kNotPlainFile},
      {"a link at the name", Json{{"path", "link.png"}}, test::texts::kNotPlainFile},
      {"a link on the way", Json{{"path", "linked/pic.png"}}, test::texts::kFolderPathHasLink},
      {"out of the folder", Json{{"path", "../pic.png"}}, test::texts::kRelativePathInvalid},
      {"absolute", Json{{"path", "/tmp/pic.png"}}, test::texts::kRelativePathInvalid},
      {"blank path", Json{{"path", " "}}, test::texts::kImagePathMissing},
      {"location in capitals", Json{{"location", "Output"}}, test::texts::kFileLocationInvalid},
      {"a project the chat may not use", Json{{"location", "project"}}, test::texts::kChatFolderRemoved},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(check(c.arguments)), c.error) << c.name;
  // A location that is no text counts as the outputs folder.
  EXPECT_TRUE(check(Json{{"location", 5}}).has_value());
}

TEST_F(ProducedFiles, AFileThatAppearsBetweenLookupAndWriteIsKept) {
  // Another program creates the name right after the save found it free.
  struct Racing : FolderOps {
    fs::path folder;
    // The lookup reports the name free, then writes "theirs" there before the save can create it.
    SysResult<struct stat> lookup(int dir, const std::string& name) override {
      auto found = FolderOps::lookup(dir, name);
      if (!found && name == "chart.png") std::ofstream(folder / name) << "theirs";
      return found;
    }
  } racing;
  racing.folder = outputs();
  auto saved = save_generated_image(*store_, kWorkspace, chat_, Json{{"path", "chart.png"}}, kPng, clock_, racing);
  // The save creates without replacing. It finds the name taken, answers that the file changed and
  // keeps the other program's bytes.
  EXPECT_EQ(error_of(saved), test::texts::kFileChanged);
  EXPECT_EQ(read_file(outputs() / "chart.png"), "theirs");
  EXPECT_EQ(names_in(outputs()), std::set<std::string>{"chart.png"}) << "no temporary file is left";
}

TEST_F(ProducedFiles, AProjectLocationSavesInTheBoundWorkFolder) {
  const std::string chat = add_project_chat();
  // The project path gets ".png" appended just as an outputs path does. Its missing "assets"
  // folder is made inside the bound work folder.
  auto saved = save(Json{{"path", "assets/cover"}, {"location", "project"}}, kPng, chat);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (Json{{"bytes", kPng.size()}, {"location", "project"}, {"path", "assets/cover.png"},
                          {"projectId", project_id_}}));
  EXPECT_EQ(read_file(project_folder_ / "assets" / "cover.png"), kPng);
  // By its label or id too; another name is no project of the chat.
  EXPECT_TRUE(save(Json{{"location", "project"}, {"project", "work"}}, kPng, chat).has_value());
  EXPECT_TRUE(save(Json{{"location", "project"}, {"project", project_id_}}, kPng, chat).has_value());
  // A project named by neither the bound project's label nor its id is refused as outside the
  // chat's work area.
  EXPECT_EQ(error_of(save(Json{{"location", "project"}, {"project", "other"}}, kPng, chat)),
            "目标目录不在本次对话的工作区内。");
}

TEST_F(ProducedFiles, AnOutputsFolderThatIsALinkIsRefused) {
  const fs::path folder = outputs();
  // The outputs folder was just made, so it is empty and remove() succeeds. The link then takes
  // its place.
  fs::remove(folder);
  fs::create_directory_symlink(test::make_temp_dir("elsewhere"), folder);
  EXPECT_EQ(error_of(save(Json::object())), test::texts::kChatFilesFolderUnavailable);
  // An unknown chat id is refused before any folder is made.
  EXPECT_EQ(error_of(chat_outputs_dir(*store_, kWorkspace, new_uuid_text())), "本机对话不存在或不属于当前空间");
}

TEST_F(ProducedFiles, PresentFileHandsOverAFileAsItIs) {
  write_file(outputs() / "sub" / "x.md", "# 复习计划\n");
  auto presented = present(Json{{"path", "sub/x.md"}, {"location", "output"}});
  ASSERT_TRUE(presented.has_value()) << presented.error();
  // The byte count is of the file as stored: "# " is 2 bytes, the four CJK characters are 3 bytes
  // each, and "\n" is 1, for 15.
  EXPECT_EQ(presented->dump(), R"({"bytes":15,"location":"output","path":"sub/x.md","projectId":null})");

  const std::string chat = add_project_chat();
  write_file(project_folder_ / "report.docx", "docx");
  auto in_project = present(Json{{"path", "report.docx"}, {"location", "project"}}, chat);
  ASSERT_TRUE(in_project.has_value()) << in_project.error();
  EXPECT_EQ(*in_project, (Json{{"bytes", 4}, {"location", "project"}, {"path", "report.docx"},
                               {"projectId", project_id_}}));
}

TEST_F(ProducedFiles, PresentFileRefusals) {
  fs::create_directories(outputs() / "folder");
  write_file(outputs() / "real.md", "x");
  fs::create_symlink(outputs() / "real.md", outputs() / "link.md");
  struct Case {
    const char* name;
    Json arguments;
    std::string_view error;
  };
  // Unlike the picture save, present_file needs an explicit location and does not trim the path. "
  // real.md" is looked up as written and not found.
  const std::vector<Case> cases = {
      {"no path", Json{{"location", "output"}}, test::texts::kPresentPathMissing},
      {"path a number", Json{{"path", 1}, {"location", "output"}}, test::texts::kPresentPathMissing},
      {"not an object", Json::array(), test::texts::kPresentPathMissing},
      {"location absent", Json{{"path", "real.md"}}, test::texts::kFileLocationInvalid},
      {"location Output", Json{{"path", "real.md"}, {"location", "Output"}}, test::texts::kFileLocationInvalid},
      {"location a number", Json{{"path", "real.md"}, {"location", 5}}, test::texts::kFileLocationInvalid},
      {"missing file", Json{{"path", "gone.md"}, {"location", "output"}}, test::texts::kFsNotFound},
      {"a folder", Json{{"path", "folder"}, {"location", "output"}}, test::texts::kNotPlainFile},
      {"a link", Json{{"path", "link.md"}, {"location", "output"}}, test::texts::kNotPlainFile},
      {"not trimmed", Json{{"path", " real.md"}, {"location", "output"}}, test::texts::kFsNotFound},
      {"a project the chat may not use", Json{{"path", "real.md"}, {"location", "project"}},
       test::texts::kChatFolderRemoved},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(present(c.arguments)), c.error) << c.name;
}

TEST_F(ProducedFiles, PresentFileDefinition) {
  const Json definition = find_tool("present_file")->definition(ToolOffer{});
  EXPECT_EQ(definition["type"], "function");
  const Json& function = definition["function"];
  EXPECT_EQ(function["name"], "present_file");
  // size() counts bytes, so this pins the description's UTF-8 length, not its character count.
  EXPECT_EQ(function["description"].get<std::string>().size(), 280u);
  // The schema's keys come out sorted. It accepts no other properties and requires both path and
  // location.
  EXPECT_EQ(function["parameters"].dump(),
            R"({"additionalProperties":false,"properties":{"location":{"enum":["output","project"],"type":"string"},)"
            R"("path":{"type":"string"},"project":{"description":"工作区 ID 或唯一名称。","type":"string"}},)"
            R"("required":["path","location"],"type":"object"})");
}

}  // namespace
}  // namespace quarvel
