// Pictures are decoded in a child: the real executable's image mode, and stand-in children that
// crash, hang, are killed by their filter or answer what the decoder may not.
#include "local_agent_files/images/normalize_image.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "local_agent_files/file_texts.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "support/error_of.hpp"
#include "support/sanitizer_build.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::error_of;
namespace texts = test::texts;

ImageDecoderProgram shell_child(std::string script, std::chrono::milliseconds wall_clock = 10s) {
  return {"/bin/sh", {"-c", std::move(script)}, {.address_space_bytes = 256u << 20, .wall_clock = wall_clock}};
}

std::string small_png() { return test::png_file(test::flat_rows(3, 2, {10, 20, 30, 255})); }

TEST(ImageDecoderChild, TheExecutablesImageModeConvertsAsTheCheckDoes) {
  const std::string png = small_png();
  const ImageDecoderProgram real{test::quarvel_exe(), {"--quarvel-image-decode"}, {}};
  auto through_executable = normalize_image(png, "PNG", real);
  ASSERT_TRUE(through_executable.has_value()) << through_executable.error();
  auto through_default = normalize_image(png, "png");
  ASSERT_TRUE(through_default.has_value()) << through_default.error();
  EXPECT_EQ(*through_executable, *through_default);
  EXPECT_TRUE(through_executable->starts_with("data:image/png;base64,iVBORw0KGgo")) << *through_executable;
  const std::string cut = png.substr(0, png.size() - 20);
  EXPECT_EQ(error_of(normalize_image(cut, "png", real)), error_of(normalize_image(cut, "png")));
}

TEST(ImageDecoderChild, TheFileIsCheckedBeforeAnyChildStarts) {
  const ImageDecoderProgram nowhere{"/nonexistent/decoder", {}, {}};
  EXPECT_EQ(error_of(normalize_image(std::string(8'388'609, '\xFF'), "jpg", nowhere)), texts::kImageFileTooLarge);
  EXPECT_EQ(error_of(normalize_image(small_png(), "gif", nowhere)), texts::kImageExtensionUnsupported);
  EXPECT_EQ(error_of(normalize_image(small_png(), "jpeg", nowhere)), texts::kImageContentMismatch);
  // A file that passes them needs the child.
  EXPECT_EQ(error_of(normalize_image(small_png(), "png", nowhere)), texts::kImageUndecodable);
}

TEST(ImageDecoderChild, AChildThatDiesOverrunsOrSaysWhatItMayNotIsUndecodable) {
  struct Row {
    const char* name;
    std::string script;
  };
  const std::vector<Row> rows = {
      {"a crash", "cat >/dev/null; kill -SEGV $$"},
      {"an exit without an answer", "cat >/dev/null; exit 0"},
      {"no answer before the limit", "exec sleep 100"},
      {"an answer, then no end before the limit", "cat >/dev/null; printf 'image/png 9\\n\\211PNG'; exec sleep 100"},
      {"a line that is no answer", "cat >/dev/null; echo parsed"},
      {"a text the decoder never gives", "cat >/dev/null; echo 'error 请联系客服'"},
      {"a type it never sends", "cat >/dev/null; printf 'image/gif 6\\nGIF89a'"},
      {"a PNG without its signature", "cat >/dev/null; printf 'image/png 4\\nabcd'"},
      {"fewer bytes than announced", "cat >/dev/null; printf 'image/png 9\\n\\211PNG\\r\\n\\032\\n'"},
      {"more than 1 MiB announced", "cat >/dev/null; echo 'image/png 1048577'"},
      {"a size that is no number", "cat >/dev/null; echo 'image/png -1'"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(normalize_image(small_png(), "png", shell_child(row.script, 1s))), texts::kImageUndecodable);
  }
  // The hanging ones were killed at their limit, not left to run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // What the child may say passes: a refusal of the decoder's, a sound file as a data URL.
  EXPECT_EQ(error_of(normalize_image(small_png(), "png", shell_child("cat >/dev/null; echo 'error 图片数据损坏，无法读取'"))),
            texts::kImageDataCorrupt);
  auto sound = normalize_image(small_png(), "png", shell_child("cat >/dev/null; printf 'image/png 8\\n\\211PNG\\r\\n\\032\\n'"));
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(*sound, "data:image/png;base64,iVBORw0KGgo=");
}

// A decoder whose memory safety broke and made a call outside its filter is killed by the filter.
TEST(ImageDecoderChild, AChildKilledByItsFilterIsUndecodable) {
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  for (const char* call : {"open", "connect", "exec", "fork"}) {
    SCOPED_TRACE(call);
    const ImageDecoderProgram probe{QUARVEL_CONFINEMENT_PROBE_EXE, {"image", call}, {}};
    EXPECT_EQ(error_of(normalize_image(small_png(), "png", probe)), texts::kImageUndecodable);
  }
}

}  // namespace
}  // namespace quarvel
