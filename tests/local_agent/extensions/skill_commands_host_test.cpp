// The page's skill and extension commands as the page calls them: the headless command host
// with a signed-in session, the account stand-in confirming workspaces, the skill library's
// stand-in serving the committed files (or a scripted fault), and the account's database
// file read by a second connection.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/skill_library_host.hpp"
#include "support/command_host_client.hpp"
#include "support/host_account_database.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/skill_texts.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Reads a committed library file byte for byte from the source tree. If the file cannot be opened,
// the stream iterators yield an empty string, so later comparisons fail rather than throw.
std::string library_file(const std::string& name) {
  std::ifstream in(test::source_dir() / "src/local_agent/skill_library/library" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh fake account service and skill library on one loopback port. Environment
// variables point the code at them, and a command host is signed in as u1. The accessId from that
// sign-in goes with every call.
class SkillCommandsHost : public ::testing::Test {
 protected:
  // The session is registered and the services started before the environment names their address.
  // The command host is created only after all three variables are set.
  SkillCommandsHost() {
    accounts_.add_session("host-session", "u1");
    accounts_.install(services_);
    library_ = fake::add_skill_library_host(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
    library_base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SKILL_LIBRARY_BASE",
                                                      services_.base_url() + "skill-library/");
    // The 2000 ms download limit keeps a held body from stalling an install for long; the
    // stalled-body test relies on it.
    timeout_ = std::make_unique<test::ScopedEnv>("QUARVEL_SKILL_DOWNLOAD_TIMEOUT_MS", "2000");
    host_ = std::make_unique<test::CommandHostClient>();
    // Sign-in must answer with ok and an accessId; otherwise construction throws, so no test
    // starts without a session.
    auto status = host_->answer(host_->host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
    if (!status || !status->contains("ok")) throw std::runtime_error("no session: " + status.value_or(Json()).dump());
    access_id_ = (*status)["ok"]["accessId"];
  }
  // Held downloads are released first, so a library reply still holding does not block while the
  // command host and services shut down.
  ~SkillCommandsHost() override {
    library_->release_holds();
    host_.reset();
    services_.stop();
  }

  // The command's answer line without its id: {"ok": VALUE} or {"err": TEXT}.
  Json call(const std::string& command, Json args, test::CommandHostClient::Millis wait = test::CommandHostClient::kDefaultWait) {
    // Every call gets the session's accessId, and w1 unless the test set a workspace. The answer's
    // id is erased, so lines compare directly with ok() and err().
    args["accessId"] = access_id_;
    if (!args.contains("workspaceId")) args["workspaceId"] = "w1";
    auto answer = host_->answer(host_->call(command, args), wait);
    EXPECT_TRUE(answer.has_value()) << command << ": no answer";
    Json line = answer.value_or(Json::object());
    line.erase("id");
    return line;
  }
  // With no argument this builds {"ok": null}, the answer of commands that return nothing.
  static Json ok(Json value = nullptr) { return Json{{"ok", std::move(value)}}; }
  static Json err(std::string_view text) { return Json{{"err", text}}; }

  Json install(const std::string& name) { return call("local_agent_install_skill", Json{{"name", name}}); }

  // The skills stored for w1, by name.
  std::vector<std::string> stored() {
    // If the listing cannot be read, the fallback makes skills a string, so the array check fails
    // loudly instead of the loop finding nothing. Built-in rows are skipped, so only saved or
    // installed skills are counted.
    const Json listed = catalogued_extensions(database(), "w1").value_or(Json{{"skills", "unreadable"}});
    EXPECT_TRUE(listed["skills"].is_array()) << listed;
    std::vector<std::string> names;
    for (const Json& skill : listed["skills"]) {
      if (skill.value("source", "") != "builtin") names.push_back(skill["name"]);
    }
    return names;
  }
  AccountConnection& database() {
    // The second connection to the account database opens on first use and is reused for the rest
    // of the test.
    if (!database_) database_ = test::open_host_account_database(*host_, services_.base_url(), "u1");
    return *database_;
  }
  // Builds expected summaries in the order given. find_catalogue_skill is dereferenced without a
  // check, so each id must be in the catalogue.
  static Json summaries(std::initializer_list<const char*> ids) {
    Json list = Json::array();
    for (const char* id : ids) list.push_back(skill_summary_json(*find_catalogue_skill(id)));
    return list;
  }
  static Json builtin_summaries() {
    return summaries({"builtin:slides", "builtin:visual", "builtin:word", "builtin:review", "builtin:tutor"});
  }

  fake::AccountService accounts_;
  fake::ServiceHost services_;
  std::shared_ptr<fake::FileHost> library_;
  std::unique_ptr<test::ScopedEnv> base_;
  std::unique_ptr<test::ScopedEnv> library_base_;
  std::unique_ptr<test::ScopedEnv> timeout_;
  std::unique_ptr<test::CommandHostClient> host_;
  std::unique_ptr<AccountConnection> database_;
  std::string access_id_;
};

// A new workspace lists the five built-in skills, no servers, and six library skills still to
// install.
TEST_F(SkillCommandsHost, ANewWorkspaceListsTheBuiltInSkillsNoServersAndSixToInstall) {
  EXPECT_EQ(call("local_agent_extensions", Json::object()),
            ok(Json{{"skills", builtin_summaries()},
                    {"servers", Json::array()},
                    {"available", summaries({"library:academic", "library:keynote", "library:thesis", "library:report",
                                             "library:flashcards", "library:feynman"})}}));
}

// One install makes exactly one library request, for academic.md, and stores that file's text
// unchanged as the instructions.
TEST_F(SkillCommandsHost, InstallsALibrarySkillThenListsViewsLoadsAndRemovesIt) {
  EXPECT_EQ(install("library:academic"), ok());
  ASSERT_EQ(library_->requests().size(), 1u);
  EXPECT_EQ(library_->requests()[0].name, "academic.md");
  EXPECT_EQ(get_personal_skill(database(), "w1", "library:academic")->instructions, library_file("academic.md"));

  Json listed = call("local_agent_extensions", Json::object());
  Json skills = summaries({"library:academic"});
  // Installed skills are listed ahead of the built-in ones.
  for (const Json& summary : builtin_summaries()) skills.push_back(summary);
  EXPECT_EQ(listed["ok"]["skills"], skills);
  EXPECT_EQ(listed["ok"]["available"], summaries({"library:keynote", "library:thesis", "library:report",
                                                  "library:flashcards", "library:feynman"}));

  EXPECT_EQ(call("local_agent_view_skill", Json{{"name", "library:academic"}}),
            ok(Json{{"name", "学术汇报课件"},
                    {"markdown", "围绕研究问题、证据和局限制作学术演示。\n\n试试这样提问\n把这份研究整理成八分钟汇报，突出证据和局限。"}}));
  // The markdown handed to load_skill is the file wrapped by builtin_skill_text, which differs
  // from what view_skill answered above.
  EXPECT_EQ(load_skill_markdown(database(), "w1", Json{{"name", "library:academic"}})->at("markdown"),
            builtin_skill_text("library:academic", library_file("academic.md")));

  // Installing again fetches and checks the file again and keeps the row.
  EXPECT_EQ(install("library:academic"), ok());
  // A repeated install asks the library a second time instead of reusing the stored row.
  EXPECT_EQ(library_->requests().size(), 2u);

  EXPECT_EQ(call("local_agent_remove_extension", Json{{"kind", "skill"}, {"id", "library:academic"}}), ok());
  EXPECT_TRUE(stored().empty());
  // Removing the skill puts it back in the available list, so the count returns to six.
  EXPECT_EQ(call("local_agent_extensions", Json::object())["ok"]["available"].size(), 6u);
}

// Each fault is served in turn for the same file, and none may leave a stored row.
TEST_F(SkillCommandsHost, AFailedDownloadOrCheckStoresNothing) {
  const std::string file = library_file("academic.md");
  std::string one_off = file;
  // Flipping the low bit of one middle byte keeps the length but changes the content, so only the
  // content check can catch it.
  one_off[one_off.size() / 2] ^= 1;
  struct Fault {
    const char* why;
    fake::FileReply reply;
    std::string_view error;
  };
  // The size cases bracket 65,536 bytes. Exactly that many, sent in 4096-byte chunks, is read
  // whole and fails only the content check. One byte more is refused as too large, with or without
  // a length. The 302 is not followed, so its own body is what gets checked. A body cut after 100
  // bytes may fail with any text.
  const Fault faults[] = {
      {"404", {.status = 404, .body = "not here"}, texts::kSkillDownloadFailed},
      {"500", {.status = 500, .body = file}, texts::kSkillDownloadFailed},
      {"a redirect with a body, not followed",
       {.status = 302, .body = "moved", .headers = {{"Location", "/skill-library/keynote.md"}}},
       texts::kSkillFileMismatch},
      {"65,536 bytes, read in full", {.body = std::string(65'536, 'a'), .chunk_bytes = 4096}, texts::kSkillFileMismatch},
      {"65,537 bytes", {.body = std::string(65'537, 'a'), .chunk_bytes = 4096}, texts::kSkillFileTooLarge},
      {"65,537 bytes without a length", {.body = std::string(65'537, 'a'), .content_length = false},
       texts::kSkillFileTooLarge},
      {"one character off", {.body = one_off}, texts::kSkillFileMismatch},
      {"cut short", {.body = file, .break_after_bytes = 100}, {}},
  };
  for (const Fault& fault : faults) {
    library_->serve("academic.md", fault.reply);
    const Json answer = install("library:academic");
    // An empty expected error means only that some err must come back.
    if (fault.error.empty()) {
      EXPECT_TRUE(answer.contains("err")) << fault.why << ": " << answer;
    } else {
      EXPECT_EQ(answer, err(fault.error)) << fault.why;
    }
    EXPECT_TRUE(stored().empty()) << fault.why;
  }
}

TEST_F(SkillCommandsHost, AStalledBodyEndsAtTheTimeOutWithTheClientsText) {
  // The library sends 10 bytes and then holds. With the fixture's 2000 ms limit, the install ends
  // with the HTTP client's timeout text.
  library_->serve("keynote.md", {.body = library_file("keynote.md"), .hold_after_bytes = 10});
  const Json answer = install("library:keynote");
  ASSERT_TRUE(answer.contains("err")) << answer;
  EXPECT_EQ(answer["err"], "request timed out");
  EXPECT_TRUE(stored().empty());
}

// Name checks come before any workspace confirmation or download. The account request count is
// taken after a save and must not change, and the library sees no request. Case matters, as in
// library:Academic, and a bare prefix or an empty name is refused too.
TEST_F(SkillCommandsHost, RefusesWhatIsNoLibrarySkillBeforeAskingAnyone) {
  ASSERT_EQ(call("local_agent_save_skill", Json{{"name", "essay"}, {"description", "d"}, {"instructions", "i"}}),
            ok(Json{{"name", "essay"}, {"description", "d"}}));
  const std::size_t checks = accounts_.requests().size();
  for (const char* name : {"builtin:word", "essay", "library:Academic", "library:", ""}) {
    EXPECT_EQ(install(name), err(texts::kNoInstallableSkill)) << name;
  }
  EXPECT_EQ(accounts_.requests().size(), checks);
  EXPECT_TRUE(library_->requests().empty());
}

// Both installs are sent without waiting for answers. The library holds each body at byte 0 until
// both requests are waiting, so the downloads overlap. Both must answer ok with null, and only one
// row may remain.
TEST_F(SkillCommandsHost, TwoInstallsAtOnceStoreOneRow) {
  library_->serve("feynman.md", {.body = library_file("feynman.md"), .hold_after_bytes = 0});
  Json args{{"accessId", access_id_}, {"workspaceId", "w1"}, {"name", "library:feynman"}};
  const int first = host_->call("local_agent_install_skill", args);
  const int second = host_->call("local_agent_install_skill", args);
  ASSERT_TRUE(test::eventually([&] { return library_->holding() == 2; }));
  library_->release_holds();
  for (int id : {first, second}) {
    auto answer = host_->answer(id);
    ASSERT_TRUE(answer.has_value());
    // When ok is absent, the string fallback cannot equal null, so an err answer fails here.
    EXPECT_EQ(answer->value("ok", Json("missing")), Json()) << *answer;
  }
  EXPECT_EQ(stored(), std::vector<std::string>{"library:feynman"});
}

// A saved name is trimmed, a second save under the same name is refused, and an upper-case name is
// invalid. Viewing a saved skill gives front matter built from its name and description, then its
// instructions.
TEST_F(SkillCommandsHost, SavesAndViewsTheUsersOwnSkills) {
  EXPECT_EQ(call("local_agent_save_skill", Json{{"name", " essay "}, {"description", "写作文时用"}, {"instructions", "1. 列提纲"}}),
            ok(Json{{"name", "essay"}, {"description", "写作文时用"}}));
  EXPECT_EQ(call("local_agent_save_skill", Json{{"name", "essay"}, {"description", "另一个"}, {"instructions", "x"}}),
            err(texts::kSkillTakenOrFull));
  EXPECT_EQ(call("local_agent_save_skill", Json{{"name", "Essay"}, {"description", "d"}, {"instructions", "x"}}),
            err(texts::kSkillNameInvalid));
  EXPECT_EQ(stored(), std::vector<std::string>{"essay"});

  EXPECT_EQ(call("local_agent_view_skill", Json{{"name", "essay"}}),
            ok(Json{{"name", "essay"}, {"markdown", "---\nname: essay\ndescription: 写作文时用\n---\n\n1. 列提纲"}}));
  EXPECT_EQ(call("local_agent_view_skill", Json{{"name", "builtin:review"}}),
            ok(Json{{"name", "错题复盘"},
                    {"markdown", "对照学生的尝试，找到第一次推理偏差并用变式验算。\n\n试试这样提问\n这是我的解题过程，帮我找出第一处偏差，再给一道变式题。"}}));
  // A library skill that is not installed and an unknown name both answer not found.
  EXPECT_EQ(call("local_agent_view_skill", Json{{"name", "library:thesis"}}), err(texts::kSkillNotFound));
  EXPECT_EQ(call("local_agent_view_skill", Json{{"name", "missing"}}), err(texts::kSkillNotFound));
}

TEST_F(SkillCommandsHost, RemovesBySkillOrServerAndRefusesOtherKinds) {
  ASSERT_TRUE(insert_mcp_server(database(), "w1", "资料", "https://mcp.example.com/a").has_value());
  const std::string server_id = call("local_agent_extensions", Json::object())["ok"]["servers"][0]["id"];
  // Kind must be exactly skill or mcp; a case change, a trailing space, "server" and an empty kind
  // are all refused.
  for (const char* kind : {"MCP", "server", "Skill", "skill ", ""}) {
    EXPECT_EQ(call("local_agent_remove_extension", Json{{"kind", kind}, {"id", server_id}}), err(texts::kUnknownExtensionKind))
        << '"' << kind << '"';
  }
  // Removing a server id that does not exist still answers ok, while removing a built-in skill is
  // refused as not found.
  EXPECT_EQ(call("local_agent_remove_extension", Json{{"kind", "mcp"}, {"id", "no-such-server"}}), ok());
  EXPECT_EQ(call("local_agent_remove_extension", Json{{"kind", "skill"}, {"id", "builtin:slides"}}),
            err(texts::kSkillNotFound));
  EXPECT_EQ(call("local_agent_remove_extension", Json{{"kind", "mcp"}, {"id", server_id}}), ok());
  EXPECT_EQ(call("local_agent_extensions", Json::object())["ok"]["servers"], Json::array());
}

// Each command gets every argument any of them needs, and "bad id" contains a space, so the
// refusal can only come from the workspace check. No download starts either.
TEST_F(SkillCommandsHost, PassesTheWorkspaceGateFirst) {
  for (const char* command : {"local_agent_extensions", "local_agent_view_skill", "local_agent_install_skill",
                              "local_agent_save_skill", "local_agent_remove_extension"}) {
    Json args{{"workspaceId", "bad id"}, {"name", "library:feynman"}, {"description", "d"}, {"instructions", "i"},
              {"kind", "skill"}, {"id", "x"}};
    EXPECT_EQ(call(command, args), err("工作空间无效")) << command;
  }
  EXPECT_TRUE(library_->requests().empty());
}

}  // namespace
}  // namespace quarvel
