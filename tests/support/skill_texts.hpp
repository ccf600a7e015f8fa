#pragma once
// The skill tools' and skill commands' texts, written out in full as the model and the page
// read them: a changed character in the product must fail a test.
#include <string_view>

namespace quarvel::test::texts {

inline constexpr std::string_view kSkillNameInvalid = "技能名称应使用小写英文、数字及单个连字符";
inline constexpr std::string_view kSkillNameEmptyOrLong = "字段 name 为空或过长";
inline constexpr std::string_view kSkillDescriptionEmptyOrLong = "字段 description 为空或过长";
inline constexpr std::string_view kSkillInstructionsEmptyOrLong = "字段 instructions 为空或过长";
inline constexpr std::string_view kSkillDescriptionNotOneLine = "技能简介应为一行";
inline constexpr std::string_view kSkillTakenOrFull = "同名技能已存在，或已达 48 项上限";
inline constexpr std::string_view kSkillNotFound = "当前空间找不到这个技能";
inline constexpr std::string_view kSkillNotOwn = "对话中只能删除自己创建的技能。";
inline constexpr std::string_view kSkillChanged = "技能已变更或已移除，请重新查看技能列表。";
inline constexpr std::string_view kExtensionNotPicked = "请使用用户为本条消息选定的扩展。";
inline constexpr std::string_view kExtensionAlreadyDeclined = "本轮已取消该项操作";
inline constexpr std::string_view kExtensionArgumentsTooLong = "扩展参数过长";
inline constexpr std::string_view kExtensionDeclined = "用户已取消本轮扩展操作";
inline constexpr std::string_view kUnknownExtensionKind = "未知的扩展类型";
inline constexpr std::string_view kNoInstallableSkill = "未找到可安装的技能";
inline constexpr std::string_view kSkillDownloadFailed = "无法从 GitHub 下载技能，请检查网络后重试";
inline constexpr std::string_view kSkillFileTooLarge = "技能文件过大";
inline constexpr std::string_view kSkillFileMismatch = "技能文件校验失败，请重试";

}  // namespace quarvel::test::texts
