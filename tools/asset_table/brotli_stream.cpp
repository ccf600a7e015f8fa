/*
 * Compresses a byte string into one Brotli stream at the highest quality with a 22-bit window,
 * using the stream encoder and growing the output buffer whenever it fills.
 */
#include "brotli_stream.hpp"

#include <brotli/encode.h>

#include <memory>

namespace quarvel::asset_table {

Result<std::string> compress_brotli(std::string_view bytes) {
  // The unique_ptr destroys the encoder on every return.
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!state) return fail("out of memory for the Brotli encoder");
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 22);
  // The size hint is capped at 1 << 30 so the cast to uint32_t cannot wrap.
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 30)));

  // The worst-case size plus 64 spare bytes normally lets one pass finish.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t available_in = bytes.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  while (!BrotliEncoderIsFinished(state.get())) {
    // A full buffer is doubled and next_out moved past the written bytes: 1,000 used bytes become
    // a 2,000-byte buffer with 1,000 free at offset 1,000.
    if (available_out == 0) {
      const std::size_t used = out.size();
      out.resize(used * 2);
      available_out = out.size() - used;
      next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    }
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr)) {
      return fail("Brotli compression failed");
    }
  }
  // Cuts off the unused tail of the buffer.
  out.resize(out.size() - available_out);
  return out;
}

}  // namespace quarvel::asset_table
