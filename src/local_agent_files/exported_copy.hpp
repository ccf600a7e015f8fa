#pragma once
// A copy of an attachment saved where the user chose: written whole beside the chosen path
// and renamed over it, so the place holds either the complete copy or, after any failure,
// what it held before, and no temporary file. Blocking file work; any thread.
#include <filesystem>
#include <string_view>

#include "common/file_ops.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kExportLocationInvalid = "保存位置无效";
inline constexpr std::string_view kExportCreateFailed = "无法在所选位置创建文件";
inline constexpr std::string_view kExportWriteFailed = "文件写入失败";
inline constexpr std::string_view kExportReplaceFailed = "无法保存文件，请检查所选位置";

// Creates ".tmp" and six random letters or digits in the target's folder, exclusively and
// without following a link, with the mode of any new file of the user (0666 less the
// umask); writes and fsyncs the bytes, renames the file over `target` (an entry already
// there, a link included, is replaced, never followed) and fsyncs the folder. A target
// without a folder or a name is kExportLocationInvalid. The write and the rename go through
// `ops`, the seam tests break.
Status write_exported_copy(const std::filesystem::path& target, std::string_view bytes,
                           FileOps& ops = system_file_ops());

}  // namespace quarvel
