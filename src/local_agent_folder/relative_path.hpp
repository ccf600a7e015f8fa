#pragma once
// Paths inside a folder as the model and the page give them: relative, "/"-separated UTF-8,
// checked part by part before anything is opened. The part rules are the system's path
// rules on every platform (Windows device names and characters included), so a path that
// one build accepts the other does too.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxRelativePathBytes = 2048;
inline constexpr std::size_t kMaxRelativePathParts = 64;
inline constexpr std::size_t kMaxPathPartBytes = 255;

inline constexpr std::string_view kRelativePathInvalid = "请使用工作文件夹内的相对路径，子目录用 / 分隔。";

// One name: 1 to 255 bytes of valid UTF-8, not a device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM or LPT with one digit 1-9 or a superscript 1-3, before the first "." and in
// any ASCII case), not ending in "." or " ", without \ / : < > " | ? * and without control
// characters (U+0000-U+001F, U+007F-U+009F). So "." and ".." are never valid.
bool valid_path_part(std::string_view part);

// The parts of a relative path: at most 2,048 bytes, at most 64 parts, each valid. An
// empty path, a leading or trailing "/" and "//" give an empty part and are refused.
// Refusal: kRelativePathInvalid.
Result<std::vector<std::string>> split_relative_path(std::string_view path);

}  // namespace quarvel
