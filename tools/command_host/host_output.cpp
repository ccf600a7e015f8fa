#include "host_output.hpp"

#include <openssl/evp.h>

#include <cstdio>


namespace quarvel::host {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void HostOutput::write_text(std::string text) {
  text.push_back('\n');
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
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
    write_text(head + ",\"okBytes\":" + write_json(Json(base64(answer.bytes().bytes))) + "}");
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
