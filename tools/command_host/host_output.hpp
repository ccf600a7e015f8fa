#pragma once
// Writes the host's answers to stdout, one compact JSON object a line. One lock keeps
// lines from different threads whole.
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/channel.hpp"
#include "platform/reply.hpp"

namespace quarvel::host {

class HostOutput {
 public:
  // {"id":ID,"ok":VALUE}, {"id":ID,"okBytes":BASE64} or {"id":ID,"err":VALUE}.
  void answer(const Json& id, const ReplyOutcome& outcome);
  // {"id":ID,"channel":CHANNEL,"message":MESSAGE}, the message's JSON text as it was sent.
  void channel_message(const Json& id, ChannelId channel, std::string_view json_text);
  void event(std::string_view name, const Json& payload);

 private:
  void write_text(std::string text);
  void write_line(std::initializer_list<std::string_view> parts);

  std::mutex mutex_;
};

}  // namespace quarvel::host
