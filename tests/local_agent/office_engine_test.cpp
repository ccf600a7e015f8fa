// Our Office generator as the visual design engine, run as the real program.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/process_runner.hpp"

namespace quarvel {
namespace {

// Runs the Office executable with "--visual-system", passing the request on standard input, and
// returns its exit code, standard output and standard error.
test::ProcessResult run_engine(const std::string& request) {
  return test::run_process(QUARVEL_OFFICE_EXE, {"--visual-system"}, request);
}

// The font families fontconfig knows on this machine.
std::set<std::string> installed_families() {
  // Splits the output of "fc-list : family" at commas and line feeds, so that each listed family
  // name becomes its own member. An empty output gives an empty set, which the test asserts
  // against.
  const auto listed = test::run_process("/usr/bin/fc-list", {":", "family"}, "");
  std::set<std::string> families;
  std::size_t start = 0;
  while (start < listed.out.size()) {
    const auto end = listed.out.find_first_of(",\n", start);
    families.insert(listed.out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return families;
}

// Accepts only a string of "#" followed by six hex digits, in either case.
bool is_colour(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    // The cast to unsigned char keeps isxdigit defined for bytes of non-ASCII text.
    if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// For each brief, the design must be complete and well typed, identical on a second run, and
// different from the design of every other brief.
TEST(OfficeEngine, EveryBriefGivesAWholeValidDesignAndTheSameOneAgain) {
  const auto families = installed_families();
  ASSERT_FALSE(families.empty());
  const std::vector<Json> requests{
      Json{{"brief", "middle school physics, clean, data"}},
      Json{{"brief", "Chinese classical poetry for adults, elegant"}},
      Json{{"brief", "kindergarten counting game, playful"}},
      Json{{"brief", "quarterly business report"}},
      Json{{"brief", "rainforest ecology field trip"}},
      Json{{"brief", "zzz"}},
      Json{{"brief", "年级 数学"}, {"project", "p"}, {"revision", 3}},
      Json{{"brief", "physics"}, {"accent", "#aa0011"}, {"name", "自定"}, {"composition", "split"},
           {"headingFont", "My Brand Font"}},
  };
  std::set<std::string> designs;
  for (const Json& request : requests) {
    const auto first = run_engine(write_json(request));
    ASSERT_EQ(first.exit_code, 0) << request << ": " << first.err;
    const Json design = Json::parse(first.out);
    ASSERT_TRUE(design.is_object()) << first.out;
    EXPECT_EQ(design["brief"], request["brief"]);
    for (const char* text : {"/name", "/layout", "/imagery"}) {
      EXPECT_TRUE(design[Json::json_pointer(text)].is_string()) << text << " of " << first.out;
      EXPECT_FALSE(design[Json::json_pointer(text)].get<std::string>().empty()) << text << " of " << first.out;
    }
    EXPECT_TRUE(std::set<std::string>({"editorial", "split", "centered"}).contains(design.value("composition", "")))
        << first.out;
    for (const char* colour : {"/colors/background", "/colors/foreground", "/colors/accent"}) {
      EXPECT_TRUE(is_colour(design[Json::json_pointer(colour)])) << colour << " of " << first.out;
    }
    for (const char* font : {"/fonts/heading", "/fonts/body", "/fonts/headingCjk", "/fonts/bodyCjk"}) {
      const Json& family = design[Json::json_pointer(font)];
      ASSERT_TRUE(family.is_string()) << font << " of " << first.out;
      // A heading font given in the request is passed through even when it is not installed, so it
      // is exempt from the installed check.
      if (family != "My Brand Font") {
        EXPECT_TRUE(families.contains(family)) << family << " is not installed";
      }
    }
    // The project and revision are accepted as input but never echoed in the design.
    EXPECT_FALSE(design.contains("revision"));
    EXPECT_FALSE(design.contains("project"));
    EXPECT_EQ(run_engine(write_json(request)).out, first.out) << request;
    designs.insert(first.out);
  }
  // A set smaller than the list would mean two requests produced the same design.
  EXPECT_EQ(designs.size(), requests.size());
  // Given fields are kept as given.
  const Json given = Json::parse(run_engine(write_json(requests.back())).out);
  EXPECT_EQ(given["/colors/accent"_json_pointer], "#aa0011");
  EXPECT_EQ(given["name"], "自定");
  EXPECT_EQ(given["composition"], "split");
  EXPECT_EQ(given["/fonts/heading"_json_pointer], "My Brand Font");
}

// Every bad request exits with code 2, writes exactly one line to standard error and writes
// nothing to standard output.
TEST(OfficeEngine, BadInputExitsWithOneLineOnStandardError) {
  // 100,000 nested brackets must be reported as invalid JSON, like a truncated request.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "请求不是有效的 JSON\n"},
      {"{\"brief\":", "请求不是有效的 JSON\n"},
      {deep, "请求不是有效的 JSON\n"},
      {"[1]", "请求必须是 JSON 对象\n"},
      {"{}", "缺少英文简报 brief\n"},
      {R"({"brief":"  "})", "缺少英文简报 brief\n"},
      {R"({"brief":1})", "brief 必须是文本\n"},
      {R"({"brief":"x","accent":"red"})", "accent 必须是 #RRGGBB 颜色\n"},
      {R"({"brief":"x","background":"#12345G"})", "background 必须是 #RRGGBB 颜色\n"},
      {R"({"brief":"x","composition":"grid"})", "composition 只能是 editorial、split 或 centered\n"},
      {R"({"brief":"x","bodyCjk":null})", "bodyCjk 必须是文本\n"},
  };
  for (const auto& [request, error] : cases) {
    const auto run = run_engine(request);
    EXPECT_EQ(run.exit_code, 2) << request.substr(0, 40);
    EXPECT_EQ(run.err, error) << request.substr(0, 40);
    EXPECT_EQ(run.out, "") << request.substr(0, 40);
  }
  // Without "--visual-system" the program exits with 2 even for "{}".
  const auto no_switch = test::run_process(QUARVEL_OFFICE_EXE, {}, "{}");
  EXPECT_EQ(no_switch.exit_code, 2);
}

}  // namespace
}  // namespace quarvel
