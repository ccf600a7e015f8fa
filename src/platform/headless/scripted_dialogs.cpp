/*
 * Answers dialog calls from per-kind queues of scripted answers. script checks that the JSON type
 * of an answer suits its kind before queueing it. Each dialog method builds a JSON description of
 * its request and passes it to take, which records it, pops the oldest answer for that kind and,
 * for a held answer, blocks until release_held raises a counter. An empty queue yields null, which
 * the file dialogs read as cancelled and confirm reads as false.
 */
#include "platform/headless/scripted_dialogs.hpp"

namespace quarvel {
namespace {

// Indexed by the underlying value of DialogKind, so the order has to match the enum declaration;
// names map both ways through this table.
constexpr std::array<std::string_view, 6> kKindNames = {"open_file",  "open_files", "pick_folder",
                                                        "save_file",  "message",    "confirm"};

Json file_request(DialogKind kind, const FileDialogOptions& options) {
  Json filters = Json::array();
  for (const auto& filter : options.filters) {
    filters.push_back(Json{{"name", filter.name}, {"extensions", filter.extensions}});
  }
  return Json{{"kind", dialog_kind_name(kind)},
              {"title", options.title},
              {"filters", std::move(filters)},
              {"proposedName", options.proposed_name}};
}

Json box_request(DialogKind kind, const MessageBoxOptions& options) {
  return Json{{"kind", dialog_kind_name(kind)}, {"title", options.title}, {"text", options.text}};
}

bool is_text_list(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

// For example DialogKind::save_file has the value 3, which gives "save_file".
std::string_view dialog_kind_name(DialogKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<DialogKind> dialog_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    // A linear search; an unknown name gives nullopt.
    if (kKindNames[i] == name) return static_cast<DialogKind>(i);
  }
  return std::nullopt;
}

Status ScriptedDialogs::script(DialogKind kind, Json answer, bool held) {
  bool fits = false;
  switch (kind) {
    case DialogKind::open_file:
    case DialogKind::pick_folder:
    case DialogKind::save_file:
      // Null here queues a cancel; a text is the chosen path.
      fits = answer.is_null() || answer.is_string();
      break;
    case DialogKind::open_files:
      fits = answer.is_null() || is_text_list(answer);
      break;
    case DialogKind::confirm:
      fits = answer.is_boolean();
      break;
    case DialogKind::message:
      // Returns before anything is queued, so the message queue always stays empty.
      return fail("message boxes take no scripted answer");
  }
  if (!fits) return fail("a scripted answer of the wrong type for " + std::string(dialog_kind_name(kind)));
  std::lock_guard lock(mutex_);
  // Answers are used in order: the n-th answer scripted for a kind answers the n-th dialog of that
  // kind.
  queued_[static_cast<std::size_t>(kind)].push_back(Scripted{std::move(answer), held});
  return {};
}

void ScriptedDialogs::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
}

Json ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Json ScriptedDialogs::take(DialogKind kind, Json request) {
  std::unique_lock lock(mutex_);
  // The request is recorded even when nothing is queued, so cancelled dialogs still appear in
  // shown().
  shown_.push_back(std::move(request));
  auto& queue = queued_[static_cast<std::size_t>(kind)];
  if (queue.empty()) return nullptr;
  Scripted next = std::move(queue.front());
  queue.pop_front();
  if (next.held) {
    // A held dialog waits for a release that comes after it opened: if releases_ is 2 when it
    // opens, it answers on the third release_held, and earlier releases do not count. The wait
    // gives up the mutex, so other dialogs, scripts and shown() can go ahead meanwhile.
    const std::uint64_t seen = releases_;
    released_.wait(lock, [&] { return releases_ != seen; });
  }
  return std::move(next.answer);
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::one_path(DialogKind kind,
                                                                        const FileDialogOptions& options) {
  Json answer = take(kind, file_request(kind, options));
  if (answer.is_null()) return std::optional<std::filesystem::path>{};
  // script queued only null or a text for the path kinds, so this conversion finds a string.
  return std::optional<std::filesystem::path>{answer.get<std::string>()};
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::open_file(const FileDialogOptions& options) {
  return one_path(DialogKind::open_file, options);
}

Result<std::optional<std::vector<std::filesystem::path>>> ScriptedDialogs::open_files(
    const FileDialogOptions& options) {
  Json answer = take(DialogKind::open_files, file_request(DialogKind::open_files, options));
  if (answer.is_null()) return std::optional<std::vector<std::filesystem::path>>{};
  std::vector<std::filesystem::path> paths;
  // Each item is a text, as script checked with is_text_list.
  for (const auto& item : answer) paths.emplace_back(item.get<std::string>());
  return std::optional{std::move(paths)};
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::pick_folder(const FileDialogOptions& options) {
  return one_path(DialogKind::pick_folder, options);
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::save_file(const FileDialogOptions& options) {
  return one_path(DialogKind::save_file, options);
}

Status ScriptedDialogs::message(const MessageBoxOptions& options) {
  // The answer is ignored; with nothing ever queued for message boxes, take only records the
  // request.
  take(DialogKind::message, box_request(DialogKind::message, options));
  return {};
}

Result<bool> ScriptedDialogs::confirm(const MessageBoxOptions& options) {
  Json answer = take(DialogKind::confirm, box_request(DialogKind::confirm, options));
  // A null answer, when nothing was queued, counts as not confirmed.
  return answer.is_boolean() && answer.get<bool>();
}

}  // namespace quarvel
