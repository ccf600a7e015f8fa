#include "host_output.hpp"

#include <cstdio>

#include "common/hashes.hpp"

namespace quarvel::host {

void HostOutput::write_text(std::string text) {
  text.push_back('\n');
  write_line({text});
}

// The parts go out one after another under the lock: a large answer is not copied into
// one text first.
void HostOutput::write_line(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stdout);
  std::fflush(stdout);
}

// Answer lines put "id" first so they read well in a log.
void HostOutput::answer(const Json& id, const ReplyOutcome& outcome) {
  std::string head = "{\"id\":" + write_json(id);
  if (const auto* rejection = std::get_if<Rejection>(&outcome)) {
    write_text(head + ",\"err\":" + write_json(rejection->value) + "}");
    return;
  }
  const auto& answer = std::get<Answer>(outcome);
  if (answer.is_bytes()) {
    const auto& bytes = answer.bytes().bytes;
    // Base64 needs no JSON escapes: the text goes between quotes as it is.
    const std::string encoded =
        base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    write_line({head, ",\"okBytes\":\"", encoded, "\"}\n"});
  } else {
    write_text(head + ",\"ok\":" + write_json(answer.json()) + "}");
  }
}

void HostOutput::channel_message(const Json& id, ChannelId channel, std::string_view json_text) {
  write_text("{\"id\":" + write_json(id) + ",\"channel\":" + std::to_string(channel) + ",\"message\":" +
             std::string(json_text) + "}");
}

void HostOutput::event(std::string_view name, const Json& payload) {
  write_text("{\"event\":" + write_json(Json(std::string(name))) + ",\"payload\":" + write_json(payload) + "}");
}

}  // namespace quarvel::host
