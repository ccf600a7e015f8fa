#include "local_agent/tools/image_tool.hpp"

#include "local_agent/image/image_prompt.hpp"
#include "local_agent/gateway/image_request.hpp"
#include "local_agent/image/image_size.hpp"
#include "local_agent_files/artifacts/generated_images.hpp"

namespace quarvel {

Result<Json> run_generate_image(const ImageToolCall& call, const Json& arguments) {
  if (auto prompt = check_image_prompt(arguments); !prompt) return fail(prompt.error());
  auto size = parse_image_size(arguments);
  if (!size) return fail(size.error());
  if (Status usable = check_image_destination(call.store, call.workspace_id, call.chat_id, arguments, call.clock);
      !usable) {
    return fail(usable.error());
  }
  if (Status open = check_run_cancelled(call.run); !open) return fail(open.error());

  const RunWake wake(call.run);
  auto png = request_image(call.auth, call.access_id, call.operation_id, arguments, wake.token(),
                           race_deadline(call.run));
  if (!png) {
    // The race: the run's cancel first, then its deadline, then the exchange's own outcome.
    if (Status open = check_run_cancelled(call.run); !open) return fail(open.error());
    return fail(png.error());
  }
  // A picture in hand has been drawn and billed: the run no longer decides, the save does.

  auto saved = save_generated_image(call.store, call.workspace_id, call.chat_id, arguments, *png, call.clock);
  if (!saved) return fail(saved.error());
  (*saved)["size"] = std::move(*size);
  return saved;
}

}  // namespace quarvel
