/*
 * Wraps libjpeg-turbo decoding and encoding under the image limits. Each library call runs inside
 * one of four small functions (read_header, start_pixels, read_rows, write_rgb) that set a jump
 * point. The error callbacks record a Failure and longjmp back, so that function returns false. A
 * decoder is used in two steps: open reads the header and EXIF and checks the sides, then decode
 * starts the decompression, reads the rows and converts CMYK. Encoding writes into a caller's
 * fixed buffer, with a spill area that detects overflow.
 */
#include "local_agent_files/images/jpeg_codec.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <array>
#include <vector>

#include "local_agent_files/images/image_limits.hpp"

// libjpeg reports errors by longjmp: the functions that call it keep no object with a
// destructor alive between their setjmp and the library's return, and its callbacks hold
// none at all.
namespace quarvel {
namespace {

// The length is given explicitly: built from the literal alone, the view would stop at the first
// NUL and hold only "Exif".
constexpr std::string_view kExifHeader{"Exif\0\0", 6};

// Stays none until a callback sets it. failure_text maps over_limits to kImageUndecodable and
// every other value, none included, to kImageDataCorrupt.
enum class Failure { none, corrupt, over_limits };

struct ErrorManager {
  // pub must stay the first member: libjpeg holds a pointer to it in info->err, which fail_with
  // casts back to the whole ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  Failure failure = Failure::none;
};

// Jumps to the most recent setjmp on this manager, which makes the running wrapper function return
// false.
[[noreturn]] void fail_with(j_common_ptr info, Failure failure) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  errors->failure = failure;
  std::longjmp(errors->jump, 1);
}

void on_error(j_common_ptr info) {
  const int code = info->err->msg_code;
  // The memory codes are the ones the 64 MiB max_memory_to_use cap produces, so they count as
  // passing the limits; any other fatal error counts as damaged data.
  fail_with(info, code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE ? Failure::over_limits : Failure::corrupt);
}

// Warnings that mean the pixel data is cut or damaged; the rest (an unknown JFIF version or
// Adobe transform) leave the picture whole.
void on_message(j_common_ptr info, int level) {
  // In libjpeg, level -1 is a warning and levels of 0 and above are trace messages, which are
  // ignored.
  if (level != -1) return;
  switch (info->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      fail_with(info, Failure::corrupt);
    default:
      break;
  }
}

// Replaces the default output_message, which prints to stderr.
void silent(j_common_ptr) {}

void watch_scans(j_common_ptr info) {
  // input_scan_number counts the scans read so far, so the 257th scan of a progressive file fails
  // as over_limits.
  if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    fail_with(info, Failure::over_limits);
  }
}

// The caller must point info.err at errors.pub before the create call, since the library reports
// errors through it from the start.
void set_up_errors(ErrorManager& errors) {
  jpeg_std_error(&errors.pub);
  errors.pub.error_exit = on_error;
  errors.pub.emit_message = on_message;
  errors.pub.output_message = silent;
}

// A plain struct with no destructors, so it can live across setjmp and longjmp. created records
// whether jpeg_destroy_decompress is owed.
struct ReadState {
  jpeg_decompress_struct info;
  ErrorManager errors;
  jpeg_progress_mgr progress;
  bool created = false;
};

bool read_header(ReadState* state, const unsigned char* data, std::size_t size) {
  if (setjmp(state->errors.jump)) return false;
  jpeg_create_decompress(&state->info);
  // Set only after creation succeeds, so the destructor never destroys an object that was never
  // made.
  state->created = true;
  state->info.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
  state->progress.progress_monitor = watch_scans;
  state->info.progress = &state->progress;
  jpeg_mem_src(&state->info, data, static_cast<unsigned long>(size));
  // Saves each APP1 segment up to 0xFFFF bytes, the largest a segment can hold, so an EXIF block
  // is never cut short.
  jpeg_save_markers(&state->info, JPEG_APP0 + 1, 0xFFFF);
  // TRUE makes a stream of tables with no image an error.
  jpeg_read_header(&state->info, TRUE);
  return true;
}

// Starts decoding: for a progressive file this reads every scan into the coefficient
// buffers, which is where the memory cap and the scan limit bite.
bool start_pixels(ReadState* state, int components) {
  if (setjmp(state->errors.jump)) return false;
  // Four-component files are read as CMYK (libjpeg turns YCCK into CMYK); grey and YCbCr are
  // expanded to RGB. A component count other than the one asked for returns false with no failure
  // set, which reads as corrupt.
  state->info.out_color_space = components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&state->info);
  return state->info.output_components == components;
}

// Decodes the rows into `out`, rows of output_width x output_components bytes.
bool read_rows(ReadState* state, std::uint8_t* out, std::size_t stride) {
  if (setjmp(state->errors.jump)) return false;
  while (state->info.output_scanline < state->info.output_height) {
    // Each call decodes one row straight into its place in the caller's buffer.
    JSAMPROW row = out + std::size_t{state->info.output_scanline} * stride;
    jpeg_read_scanlines(&state->info, &row, 1);
  }
  return true;
}

// a × b / 255 rounded to the nearest: times(255, 255) = 65152 / 255 = 255, and times(128, 255) =
// 32767 / 255 = 128.
std::uint8_t times(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// CMYK samples to RGB, in place. Adobe's files store the inks inverted.
void cmyk_to_rgb(PixelImage& image, bool inverted) {
  // Working in place is possible because pixel i is read into locals before bytes 3i to 3i+2 are
  // written, and those never reach 4(i+1), where the next unread pixel starts.
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* cmyk = image.samples.data() + i * 4;
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    // Plain files store the amount of ink, so 255 minus each value gives the light left. In
    // Adobe's inverted files, c = 255 with k = 255 is already white.
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    std::uint8_t* rgb = image.samples.data() + i * 3;
    rgb[0] = times(c, k);
    rgb[1] = times(m, k);
    rgb[2] = times(y, k);
  }
  image.channels = 3;
  // Shrinks the buffer only once every pixel has been written at 3 bytes.
  image.samples.resize(pixels * 3);
}

class JpegDecoder final : public ImageDecoder {
 public:
  JpegDecoder() = default;
  ~JpegDecoder() override {
    if (state_.created) jpeg_destroy_decompress(&state_.info);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool open(std::string_view bytes) {
    // This must come before read_header, whose create call reports through it.
    state_.info.err = &state_.errors.pub;
    set_up_errors(state_.errors);
    if (!read_header(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) return false;
    // Only the first APP1 segment that starts with the EXIF header is kept; any later ones are
    // ignored.
    for (jpeg_saved_marker_ptr marker = state_.info.marker_list; marker != nullptr; marker = marker->next) {
      const std::string_view data(reinterpret_cast<const char*>(marker->data), marker->data_length);
      if (marker->marker == JPEG_APP0 + 1 && data.starts_with(kExifHeader)) {
        exif_ = std::string(data);
        break;
      }
    }
    // False here is reported as kImageUndecodable by open_jpeg_decoder, just like an unreadable
    // header.
    return state_.info.image_width <= kMaxImageSide && state_.info.image_height <= kMaxImageSide;
  }

  std::uint32_t width() const override { return state_.info.image_width; }
  std::uint32_t height() const override { return state_.info.image_height; }
  // The file's own component count (1 for grey, 3 or 4), not the 3 bytes that decode gives per
  // pixel.
  std::uint32_t bytes_per_pixel() const override { return static_cast<std::uint32_t>(state_.info.num_components); }
  std::optional<std::string> exif() const override { return exif_; }

  Result<PixelImage> decode() override {
    const J_COLOR_SPACE space = state_.info.jpeg_color_space;
    // Grey files also take 3 here, since they are decoded to RGB.
    const int components = space == JCS_CMYK || space == JCS_YCCK ? 4 : 3;
    // The pixel buffer is made only once the file has passed the start.
    if (!start_pixels(&state_, components)) return fail(failure_text());
    PixelImage image{state_.info.output_width, state_.info.output_height, static_cast<std::uint32_t>(components), {}};
    const std::size_t stride = std::size_t{image.width} * components;
    // Sized from the output dimensions known after start_pixels: a 4000 × 3000 file takes
    // 36,000,000 bytes.
    image.samples.resize(stride * image.height);
    if (!read_rows(&state_, image.samples.data(), stride)) return fail(failure_text());
    // An Adobe marker means the inks are stored inverted.
    if (components == 4) cmyk_to_rgb(image, state_.info.saw_Adobe_marker != 0);
    return image;
  }

 private:
  std::string failure_text() const {
    return std::string(state_.errors.failure == Failure::over_limits ? kImageUndecodable : kImageDataCorrupt);
  }

  ReadState state_{};
  std::optional<std::string> exif_;
};

// Writes into a fixed buffer. libjpeg asks for room as soon as the buffer is full, before it
// knows whether another byte follows, so a full buffer is given a small spill area: a byte
// written there means the JPEG did not fit, and a second request fails at once.
struct FixedDestination {
  // The first member, so that info->dest can be cast back to the whole struct.
  jpeg_destination_mgr pub;
  std::uint8_t* buffer = nullptr;
  std::size_t capacity = 0;
  std::array<JOCTET, 16> spill{};
  bool spilling = false;
};

void start_destination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<FixedDestination*>(info->dest);
  destination->pub.next_output_byte = destination->buffer;
  // The whole caller's buffer is offered first.
  destination->pub.free_in_buffer = destination->capacity;
}
boolean destination_full(j_compress_ptr info) {
  auto* destination = reinterpret_cast<FixedDestination*>(info->dest);
  // A second request means the spill area filled as well, which fails the encoding as over_limits.
  if (destination->spilling) fail_with(reinterpret_cast<j_common_ptr>(info), Failure::over_limits);
  destination->spilling = true;
  destination->pub.next_output_byte = destination->spill.data();
  destination->pub.free_in_buffer = destination->spill.size();
  // An exact fit can still bring one request when the buffer fills; the spill area is then left
  // untouched, and encode_jpeg counts that as fitting.
  return TRUE;
}
// Does nothing: encode_jpeg computes the bytes used from free_in_buffer after the write.
void end_destination(j_compress_ptr) {}

struct WriteState {
  jpeg_compress_struct info;
  ErrorManager errors;
  FixedDestination destination;
  bool created = false;
};

bool write_rgb(WriteState* state, const PixelImage* rgb) {
  // The buffer was set up by encode_jpeg before this call; an error jumps back here and the
  // function returns false.
  if (setjmp(state->errors.jump)) return false;
  jpeg_create_compress(&state->info);
  state->created = true;
  state->destination.pub.init_destination = start_destination;
  state->destination.pub.empty_output_buffer = destination_full;
  state->destination.pub.term_destination = end_destination;
  state->info.dest = &state->destination.pub;
  state->info.image_width = rgb->width;
  state->info.image_height = rgb->height;
  state->info.input_components = 3;
  state->info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&state->info);
  // TRUE keeps the quantisation tables within baseline limits.
  jpeg_set_quality(&state->info, kJpegQuality, TRUE);
  for (int i = 0; i < state->info.num_components; ++i) {
    // Sampling of 1 × 1 on every component gives 4:4:4, so chroma is not halved.
    state->info.comp_info[i].h_samp_factor = 1;
    state->info.comp_info[i].v_samp_factor = 1;
  }
  state->info.write_JFIF_header = TRUE;
  jpeg_start_compress(&state->info, TRUE);
  const std::size_t stride = std::size_t{rgb->width} * 3;
  while (state->info.next_scanline < state->info.image_height) {
    // libjpeg's row type is non-const; the samples are only read.
    auto row = const_cast<JSAMPROW>(rgb->samples.data() + std::size_t{state->info.next_scanline} * stride);
    jpeg_write_scanlines(&state->info, &row, 1);
  }
  jpeg_finish_compress(&state->info);
  return true;
}

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_jpeg_decoder(std::string_view bytes) {
  auto decoder = std::make_unique<JpegDecoder>();
  if (!decoder->open(bytes)) return fail(std::string(kImageUndecodable));
  return std::unique_ptr<ImageDecoder>(std::move(decoder));
}

std::optional<std::size_t> encode_jpeg(const PixelImage& rgb, std::span<std::uint8_t> buffer) {
  // Local so that jpeg_destroy_compress runs on every path, including after a jump out of
  // write_rgb.
  WriteState state{};
  state.info.err = &state.errors.pub;
  set_up_errors(state.errors);
  state.destination.buffer = buffer.data();
  state.destination.capacity = buffer.size();
  const bool written = write_rgb(&state, &rgb);
  const FixedDestination& destination = state.destination;
  // The result fits only when the write finished and no byte landed in the spill area.
  const bool fits = written && (!destination.spilling || destination.pub.free_in_buffer == destination.spill.size());
  // When the spill area was reached and fits holds, the buffer was filled exactly: a capacity of
  // 1,048,576 with 48,576 bytes free otherwise gives 1,000,000.
  const std::size_t used = destination.spilling ? destination.capacity : destination.capacity - destination.pub.free_in_buffer;
  if (state.created) jpeg_destroy_compress(&state.info);
  if (!fits) return std::nullopt;
  return used;
}

}  // namespace quarvel
