/*
 * Decodes PNG files to 8-bit RGBA with libpng and encodes RGBA images back into a caller's buffer.
 * A PngDecoder reads only the header when it is opened, through read_header, and keeps libpng's
 * state in ReadState until decode runs read_rgba over row pointers into the new image. The eXIf
 * data is found separately, by walking the raw chunks in png_exif. Input and output pass through
 * the read_bytes and write_bytes callbacks, and every libpng failure jumps back to the setjmp of
 * the function that made the call.
 */
#include "local_agent_files/images/png_codec.hpp"

#include <png.h>

#include <cstring>
#include <vector>

#include "local_agent_files/images/image_limits.hpp"

// libpng reports errors by longjmp: the functions that call it keep no object with a
// destructor alive between their setjmp and the library's return, and its callbacks hold
// none at all.
namespace quarvel {
namespace {

// Only its length is used, so the chunk walk starts right after it.
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// Ancillary chunks the conversion has no use for; libpng skips them like unknown chunks,
// without decompressing them. eXIf is read by our own walk (png_exif below).
constexpr char kSkippedChunks[] =
    "bKGD\0cHRM\0cICP\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

// Every libpng error lands in the setjmp of whichever function is running, including the "cut" and
// "full" raised by the I/O callbacks; the message is dropped because callers map any failure to
// their own text.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings are ignored, and after read_header so are benign errors.
void on_warning(png_structp, png_const_charp) {}

// Shared by the decoder and the read callback: data, size and offset are the input cursor, and the
// header fields are filled by read_header and read later by decode and bytes_per_pixel.
struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  bool has_transparency = false;
};

void read_bytes(png_structp png, png_bytep out, std::size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  // Comparing against size - offset cannot wrap, since offset never passes size, so a request past
  // the end raises an error instead of reading out of bounds.
  if (length > state->size - state->offset) png_error(png, "cut");
  std::memcpy(out, state->data + state->offset, length);
  state->offset += length;
}

bool read_header(ReadState* state) {
  // Returns false when any call below raises an error; the PngDecoder destructor then frees the
  // structs.
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_user_limits(state->png, kMaxImageSide, kMaxImageSide);
  // No single chunk allocation may be larger than the largest accepted file.
  png_set_chunk_malloc_max(state->png, kMaxImageFileBytes);
  png_set_benign_errors(state->png, 1);
  // Sets the default for all unknown chunks to never kept before the list below is added.
  png_set_keep_unknown_chunks(state->png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // The list holds 18 four-letter names, each followed by a NUL, which makes 90 bytes, so sizeof /
  // 5 gives 18.
  png_set_keep_unknown_chunks(state->png, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(kSkippedChunks),
                              static_cast<int>(sizeof kSkippedChunks / 5));
  png_set_read_fn(state->png, state, read_bytes);
  png_read_info(state->png, state->info);
  int interlace = 0;
  png_get_IHDR(state->png, state->info, &state->width, &state->height, &state->bit_depth, &state->color_type,
               &interlace, nullptr, nullptr);
  state->has_transparency = png_get_valid(state->png, state->info, PNG_INFO_tRNS) != 0;
  return true;
}

// Reads the image as 8-bit RGBA into `rows`, which point into a buffer of width x 4 bytes
// a row.
bool read_rgba(ReadState* state, png_bytepp rows) {
  // Needs its own jump point, because the one set in read_header belongs to a call that has
  // already returned.
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_expand(state->png);  // palette to RGB, low bit depths to 8, tRNS to alpha
  png_set_scale_16(state->png);
  png_set_gray_to_rgb(state->png);
  // Types without alpha get an opaque alpha byte after the colour, so every row comes out at 4
  // bytes a pixel.
  png_set_add_alpha(state->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(state->png);
  png_read_update_info(state->png, state->info);
  // Guards the row buffers: if the transforms did not yield exactly 4 bytes a pixel,
  // png_read_image would write past the rows that decode allocated.
  if (png_get_rowbytes(state->png, state->info) != std::size_t{state->width} * 4) return false;
  png_read_image(state->png, rows);
  return true;
}

// The data of the first eXIf chunk before the image data, if any.
std::optional<std::string> png_exif(std::string_view file) {
  // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, and the
  // CRC is not checked here.
  std::size_t at = kPngSignature.size();
  while (file.size() - at >= 8) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + i])); };
    const std::uint64_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    const std::string_view type = file.substr(at + 4, 4);
    // The walk stops at the first IDAT, so an eXIf that comes after the image data is not
    // returned, and it also stops at any chunk whose data runs past the file.
    if (type == "IDAT" || length > file.size() - at - 8) return std::nullopt;
    if (type == "eXIf") return std::string(file.substr(at + 8, static_cast<std::size_t>(length)));
    // The 12 counts the length, type and CRC fields: a 13-byte chunk at offset 8 moves the walk to
    // 33.
    if (length + 12 > file.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(length) + 12;
  }
  return std::nullopt;
}

class PngDecoder final : public ImageDecoder {
 public:
  explicit PngDecoder(std::string_view bytes) {
    state_.data = reinterpret_cast<const unsigned char*>(bytes.data());
    state_.size = bytes.size();
    exif_ = png_exif(bytes);
  }
  ~PngDecoder() override {
    if (state_.png != nullptr) png_destroy_read_struct(&state_.png, &state_.info, nullptr);
  }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  // Must succeed before the other members are used; until it does, width, height and bit depth
  // stay zero.
  bool open() {
    state_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (state_.png == nullptr) return false;
    state_.info = png_create_info_struct(state_.png);
    return state_.info != nullptr && read_header(&state_);
  }

  std::uint32_t width() const override { return state_.width; }
  std::uint32_t height() const override { return state_.height; }
  // Gives the file's own format, not the decoded one: 16-bit RGB with tRNS gives 4 channels x 2 =
  // 8 bytes, and an 8-bit palette with tRNS gives 4.
  std::uint32_t bytes_per_pixel() const override {
    std::uint32_t channels = 0;
    switch (state_.color_type) {
      case PNG_COLOR_TYPE_GRAY: channels = 1; break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
      case PNG_COLOR_TYPE_PALETTE:
      case PNG_COLOR_TYPE_RGB: channels = 3; break;
      default: channels = 4; break;
    }
    // Transparency given by a tRNS chunk becomes an alpha channel.
    if (state_.has_transparency && (channels == 1 || channels == 3)) ++channels;
    return channels * (state_.bit_depth == 16 ? 2 : 1);
  }
  std::optional<std::string> exif() const override { return exif_; }

  Result<PixelImage> decode() override {
    // Always 4 channels, matching what read_rgba produces; std::size_t keeps width x height x 4
    // from overflowing 32 bits.
    PixelImage image{state_.width, state_.height, 4, std::vector<std::uint8_t>(std::size_t{state_.width} * state_.height * 4)};
    std::vector<png_bytep> rows(state_.height);
    for (std::uint32_t y = 0; y < state_.height; ++y) rows[y] = image.samples.data() + std::size_t{y} * state_.width * 4;
    if (!read_rgba(&state_, rows.data())) return fail(std::string(kImageDataCorrupt));
    return image;
  }

 private:
  ReadState state_;
  std::optional<std::string> exif_;
};

struct WriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::uint8_t* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
};

void write_bytes(png_structp png, png_bytep data, std::size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  // Running out of room raises a libpng error, and write_rgba then returns false.
  if (length > state->capacity - state->used) png_error(png, "full");
  std::memcpy(state->buffer + state->used, data, length);
  state->used += length;
}
void flush_nothing(png_structp) {}

// Always writes 8-bit RGBA without interlacing, so each row must hold width x 4 bytes.
bool write_rgba(WriteState* state, std::uint32_t width, std::uint32_t height, png_bytepp rows) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_write_fn(state->png, state, write_bytes, flush_nothing);
  png_set_IHDR(state->png, state->info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(state->png, state->info);
  png_write_image(state->png, rows);
  png_write_end(state->png, nullptr);
  return true;
}

}  // namespace

// The header is read here, so a file past the limits fails before decode allocates any pixel
// memory.
Result<std::unique_ptr<ImageDecoder>> open_png_decoder(std::string_view bytes) {
  auto decoder = std::make_unique<PngDecoder>(bytes);
  if (!decoder->open()) return fail(std::string(kImageUndecodable));
  return std::unique_ptr<ImageDecoder>(std::move(decoder));
}

// Rows are taken width x 4 bytes apart, so the image must have 4 channels.
std::optional<std::size_t> encode_png(const PixelImage& rgba, std::span<std::uint8_t> buffer) {
  WriteState state;
  state.buffer = buffer.data();
  state.capacity = buffer.size();
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (state.png == nullptr) return std::nullopt;
  state.info = png_create_info_struct(state.png);
  std::vector<png_bytep> rows(rgba.height);
  for (std::uint32_t y = 0; y < rgba.height; ++y) {
    // The cast is there because png_write_image takes non-const row pointers.
    rows[y] = const_cast<png_bytep>(rgba.samples.data() + std::size_t{y} * rgba.width * 4);
  }
  const bool written = state.info != nullptr && write_rgba(&state, rgba.width, rgba.height, rows.data());
  // Runs whether or not writing succeeded, and also when info is null.
  png_destroy_write_struct(&state.png, &state.info);
  if (!written) return std::nullopt;
  return state.used;
}

}  // namespace quarvel
