/*
 * Builds test pictures in memory, encodes them to PNG, JPEG and WebP bytes with libpng, libjpeg
 * and libwebp, splices EXIF or extra PNG chunks into encoded files, and decodes PNG, JPEG and data
 * URLs back to pixels. Pixels come from make_rows, flat_rows or photo_rows as RawRows and are
 * handed to the encoders, which write into a std::string. Each library error handler longjmps back
 * to a setjmp inside a small *_all function that returns false. The public wrapper then destroys
 * the library state and only after that throws runtime_error.
 */
#include "local_agent_files/images/test_images.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/hashes.hpp"

namespace quarvel::test {
namespace {

// Writes the four bytes most significant first, e.g. 13 becomes 00 00 00 0D, the order PNG uses
// for chunk lengths and CRCs.
void put_u32_be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// --- PNG -----------------------------------------------------------------------------------

struct PngWriteState {
  // png_file frees both handles with png_destroy_write_struct; out is the string that png_append
  // grows.
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string* out = nullptr;
};

// libpng's error handler must not return, so it jumps back to the setjmp in png_write_all;
// png_quiet drops warnings.
void png_error_jump(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}
// The io pointer is the std::string that png_write_all registers with png_set_write_fn.
void png_append(png_structp png, png_bytep data, std::size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_flush_nothing(png_structp) {}

// Makes every libpng call under one setjmp, so a library error returns false. The caller's objects
// are reached only through pointers.
bool png_write_all(PngWriteState* state, const RawRows* rows, const PngOptions* options,
                   const std::vector<png_color>* palette, png_bytepp row_pointers) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_write_fn(state->png, state->out, png_append, png_flush_nothing);
  // Level 1 only trades file size for speed; the decoded pixels are the same.
  png_set_compression_level(state->png, 1);
  png_set_IHDR(state->png, state->info, rows->width, rows->height, options->bit_depth, options->color_type,
               options->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette->empty()) png_set_PLTE(state->png, state->info, palette->data(), static_cast<int>(palette->size()));
  if (!options->transparency.empty()) {
    if (options->color_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(state->png, state->info, options->transparency.data(), static_cast<int>(options->transparency.size()),
                   nullptr);
    } else {
      // Grey or RGB: the transparent colour, 16 bits a value.
      png_color_16 color{};
      // The first two bytes are read as one big-endian 16-bit value, e.g. {0x01, 0x02} gives
      // 0x0102, so transparency needs at least two bytes here.
      color.gray = static_cast<png_uint_16>((options->transparency[0] << 8) | options->transparency[1]);
      png_set_tRNS(state->png, state->info, nullptr, 0, &color);
    }
  }
  // libpng needs this order: the header and chunks, then the rows, then the end chunk.
  png_write_info(state->png, state->info);
  png_write_image(state->png, row_pointers);
  png_write_end(state->png, nullptr);
  return true;
}

// --- JPEG ----------------------------------------------------------------------------------

struct JpegErrors {
  // pub must stay the first member, because jpeg_error_jump casts the jpeg_error_mgr pointer in
  // info->err back to JpegErrors.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
// libjpeg's error_exit must not return; it jumps to the setjmp in jpeg_write_all or jpeg_read_all.
void jpeg_error_jump(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

struct JpegWriteState {
  jpeg_compress_struct info;
  JpegErrors errors;
  // jpeg_mem_dest allocates and grows this buffer; jpeg_file frees it with std::free after copying
  // it out.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

bool jpeg_write_all(JpegWriteState* state, const RawRows* rows, const JpegOptions* options,
                    const std::vector<jpeg_scan_info>* script) {
  if (setjmp(state->errors.jump)) return false;
  jpeg_mem_dest(&state->info, &state->buffer, &state->size);
  state->info.image_width = rows->width;
  state->info.image_height = rows->height;
  state->info.input_components = options->components;
  // One component is read as greyscale, four as CMYK, and any other count as RGB.
  state->info.in_color_space = options->components == 1 ? JCS_GRAYSCALE : options->components == 4 ? JCS_CMYK : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space is set first. Quality comes after
  // the defaults, which would overwrite it.
  jpeg_set_defaults(&state->info);
  jpeg_set_quality(&state->info, options->quality, TRUE);
  if (options->ycck) jpeg_set_colorspace(&state->info, JCS_YCCK);
  // Setting every component's sampling factors to 1 turns off chroma subsampling.
  if (options->full_chroma) {
    for (int i = 0; i < state->info.num_components; ++i) {
      state->info.comp_info[i].h_samp_factor = 1;
      state->info.comp_info[i].v_samp_factor = 1;
    }
  }
  if (options->progressive) jpeg_simple_progression(&state->info);
  // A non-empty script replaces the progressive script chosen above. The vector belongs to
  // jpeg_file and outlives the compression.
  if (!script->empty()) {
    state->info.scan_info = script->data();
    state->info.num_scans = static_cast<int>(script->size());
  }
  jpeg_start_compress(&state->info, TRUE);
  while (state->info.next_scanline < state->info.image_height) {
    // libjpeg's row type is non-const, but compression only reads the rows.
    auto row = const_cast<JSAMPROW>(rows->row(state->info.next_scanline));
    jpeg_write_scanlines(&state->info, &row, 1);
  }
  jpeg_finish_compress(&state->info);
  return true;
}

// Makes a progressive script that sends each AC coefficient of each component in its own scans,
// one bit at a time. It holds one DC first scan, then ten scans for each component and coefficient
// 1 to 63, then one DC refinement. Three components give 3 × 63 × 10 + 2 = 1892 scans.
std::vector<jpeg_scan_info> every_coefficient_script(int components) {
  constexpr int kFirstShift = 9;
  std::vector<jpeg_scan_info> script;
  jpeg_scan_info dc{};
  dc.comps_in_scan = components;
  // A scan holds at most four component indices, so components must not exceed that.
  for (int c = 0; c < components; ++c) dc.component_index[c] = c;
  dc.Ss = dc.Se = 0;
  dc.Ah = 0;
  // The first DC scan leaves out the lowest bit; the scan at the end adds it.
  dc.Al = 1;
  script.push_back(dc);
  for (int c = 0; c < components; ++c) {
    for (int k = 1; k < 64; ++k) {
      jpeg_scan_info ac{};
      ac.comps_in_scan = 1;
      ac.component_index[0] = c;
      ac.Ss = ac.Se = k;
      ac.Ah = 0;
      ac.Al = kFirstShift;
      script.push_back(ac);
      // Each refinement starts where the last scan stopped: (Ah, Al) runs (9,8), (8,7), …, (1,0).
      for (int bit = kFirstShift; bit > 0; --bit) {
        ac.Ah = bit;
        ac.Al = bit - 1;
        script.push_back(ac);
      }
    }
  }
  dc.Ah = 1;
  dc.Al = 0;
  script.push_back(dc);
  return script;
}

struct JpegReadState {
  jpeg_decompress_struct info;
  JpegErrors errors;
};

bool jpeg_read_all(JpegReadState* state, std::string_view bytes, PixelImage* out) {
  if (setjmp(state->errors.jump)) return false;
  jpeg_mem_src(&state->info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&state->info, TRUE);
  // Set after the header is read and before decompression starts, so output_width, output_height
  // and the samples all come out as 3-channel RGB.
  state->info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&state->info);
  out->width = state->info.output_width;
  out->height = state->info.output_height;
  out->channels = 3;
  out->samples.resize(std::size_t{out->width} * out->height * 3);
  while (state->info.output_scanline < state->info.output_height) {
    // Each scanline is decoded straight into its place in samples, at offset y × width × 3.
    JSAMPROW row = out->samples.data() + std::size_t{state->info.output_scanline} * out->width * 3;
    jpeg_read_scanlines(&state->info, &row, 1);
  }
  jpeg_finish_decompress(&state->info);
  return true;
}

}  // namespace

// The rule returns at least channels bytes and only the first channels are copied, e.g. 3 channels
// take RGB from photo_rows' 4-byte array.
RawRows make_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels, const PixelRule& pixel) {
  RawRows rows{width, height, std::size_t{width} * channels, {}};
  rows.rows.resize(rows.row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto value = pixel(x, y);
      std::memcpy(rows.rows.data() + y * rows.row_bytes + std::size_t{x} * channels, value.data(), channels);
    }
  }
  return rows;
}

RawRows flat_rows(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel) {
  RawRows rows{width, height, std::size_t{width} * pixel.size(), {}};
  rows.rows.reserve(rows.row_bytes);
  for (std::uint32_t x = 0; x < width; ++x) rows.rows.insert(rows.rows.end(), pixel.begin(), pixel.end());
  return rows;
}

RawRows photo_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int noise_level) {
  // A fixed seed makes every call return the same pixels. Noise uses bits 16 to 31 and falls in
  // [-noise_level, noise_level]; a level of 0 gives 0 each time.
  std::uint32_t state = 2654435761u;
  const auto noise = [&state, noise_level] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(2 * noise_level + 1)) - noise_level;
  };
  // A disc centred at 40% of the width and 55% of the height, with radius 30% of the shorter side:
  // 1000×600 gives centre (400, 330), radius 180.
  const double cx = width * 0.4, cy = height * 0.55, radius = std::min(width, height) * 0.3;
  return make_rows(width, height, channels, [&](std::uint32_t x, std::uint32_t y) {
    const double dx = x - cx, dy = y - cy;
    const bool inside = dx * dx + dy * dy < radius * radius;
    const double shade = 0.5 + 0.5 * std::sin(x * 0.013) * std::cos(y * 0.009);
    int r = inside ? 200 - static_cast<int>(80 * shade) : static_cast<int>(60 + 120 * shade);
    int g = inside ? 90 + static_cast<int>(40 * shade) : static_cast<int>(110 + 90 * (1 - shade));
    int b = inside ? 40 : static_cast<int>(150 + 60 * std::sin(y * 0.004));
    // The picture is split into blocks of 97×61 pixels; blocks whose indices add up to a multiple
    // of 7 become flat light grey.
    if ((x / 97 + y / 61) % 7 == 0) r = g = b = 230;  // window-like patches: hard edges
    const auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    // Noise is drawn for r, g and b in that order as make_rows walks left to right and top to
    // bottom, so the sequence repeats on each call. Alpha is always 255.
    return std::array<std::uint8_t, 4>{clamp(r + noise()), clamp(g + noise()), clamp(b + noise()),
                                       static_cast<std::uint8_t>(255)};
  });
}

std::string png_file(const RawRows& rows, const PngOptions& options) {
  std::string out;
  PngWriteState state;
  state.out = &out;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_quiet);
  state.info = png_create_info_struct(state.png);
  std::vector<png_bytep> pointers(rows.height);
  for (std::uint32_t y = 0; y < rows.height; ++y) pointers[y] = const_cast<png_bytep>(rows.row(y));
  // Palette bytes are taken in threes and a short remainder is dropped, e.g. 7 bytes give 2
  // entries.
  std::vector<png_color> palette(options.palette.size() / 3);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    palette[i] = png_color{options.palette[i * 3], options.palette[i * 3 + 1], options.palette[i * 3 + 2]};
  }
  const bool written = png_write_all(&state, &rows, &options, &palette, pointers.data());
  // The handles are destroyed whether or not writing succeeded, before the throw.
  png_destroy_write_struct(&state.png, &state.info);
  if (!written) throw std::runtime_error("png_file: libpng refused the picture");
  return out;
}

std::string insert_png_chunk(std::string_view png, std::string_view type, std::string_view data) {
  // The 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4 CRC) make 33 bytes, so
  // the new chunk goes right after IHDR.
  constexpr std::size_t kAfterHeader = 8 + 8 + 13 + 4;
  std::string chunk;
  put_u32_be(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += type;
  chunk += data;
  // A PNG CRC covers the type and data but not the length, so the first four bytes are skipped.
  const auto crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data() + 4),
                         static_cast<uInt>(chunk.size() - 4));
  put_u32_be(chunk, static_cast<std::uint32_t>(crc));
  return std::string(png.substr(0, kAfterHeader)) + chunk + std::string(png.substr(kAfterHeader));
}

std::string jpeg_file(const RawRows& rows, const JpegOptions& options) {
  JpegWriteState state{};
  state.info.err = jpeg_std_error(&state.errors.pub);
  state.errors.pub.error_exit = jpeg_error_jump;
  state.errors.pub.output_message = jpeg_quiet;
  jpeg_create_compress(&state.info);
  const std::vector<jpeg_scan_info> script =
      options.every_coefficient_scans ? every_coefficient_script(options.components) : std::vector<jpeg_scan_info>{};
  const bool written = jpeg_write_all(&state, &rows, &options, &script);
  // The bytes are copied before the buffer is released below.
  std::string out = written ? std::string(reinterpret_cast<const char*>(state.buffer), state.size) : std::string();
  jpeg_destroy_compress(&state.info);
  std::free(state.buffer);
  if (!written) throw std::runtime_error("jpeg_file: libjpeg refused the picture");
  return out;
}

std::string insert_jpeg_exif(std::string_view jpeg, std::string_view tiff) {
  // The length is given so the two NUL bytes of the six-byte prefix are kept.
  const std::string body = std::string("Exif\0\0", 6) + std::string(tiff);
  std::string segment = "\xFF\xE1";
  // The APP1 length counts its own two bytes but not the marker: a 20-byte TIFF gives a 26-byte
  // body and length 28.
  segment += static_cast<char>(((body.size() + 2) >> 8) & 0xFF);
  segment += static_cast<char>((body.size() + 2) & 0xFF);
  segment += body;
  // Inserted after the two-byte SOI marker, so APP1 becomes the first segment.
  return std::string(jpeg.substr(0, 2)) + segment + std::string(jpeg.substr(2));
}

// Input rows hold four bytes a pixel; without alpha the fourth byte is left out, so a 2-pixel row
// gives 6 bytes. Lossy output uses quality 80.
std::string webp_file(const RawRows& rgba, bool lossless, bool alpha) {
  std::vector<std::uint8_t> samples;
  const std::uint32_t channels = alpha ? 4 : 3;
  samples.reserve(std::size_t{rgba.width} * rgba.height * channels);
  for (std::uint32_t y = 0; y < rgba.height; ++y) {
    const std::uint8_t* row = rgba.row(y);
    for (std::uint32_t x = 0; x < rgba.width; ++x) samples.insert(samples.end(), row + x * 4, row + x * 4 + channels);
  }
  const int stride = static_cast<int>(rgba.width * channels);
  const int w = static_cast<int>(rgba.width), h = static_cast<int>(rgba.height);
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (alpha) {
    size = lossless ? WebPEncodeLosslessRGBA(samples.data(), w, h, stride, &out)
                    : WebPEncodeRGBA(samples.data(), w, h, stride, 80, &out);
  } else {
    size = lossless ? WebPEncodeLosslessRGB(samples.data(), w, h, stride, &out)
                    : WebPEncodeRGB(samples.data(), w, h, stride, 80, &out);
  }
  // libwebp reports failure as size 0; otherwise its buffer is copied, then freed with WebPFree.
  if (size == 0) throw std::runtime_error("webp_file: libwebp refused the picture");
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return file;
}

// Builds a little TIFF of 26 bytes: an 8-byte header, then one directory with a single orientation
// entry, then a zero next-directory offset.
std::string exif_with_orientation(int orientation, bool big_endian) {
  const auto u16 = [big_endian](std::uint16_t v) {
    return big_endian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}
                      : std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  const auto u32 = [&](std::uint32_t v) {
    return big_endian ? u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v))
                      : u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16));
  };
  std::string tiff = big_endian ? "MM" : "II";
  // 42 is the TIFF magic; 8 points to the first directory, right after the header.
  tiff += u16(42) + u32(8);
  tiff += u16(1);                                                          // one entry
  // Tag 0x0112 with type 3 (SHORT) and count 1; the value fills the first two bytes of the
  // four-byte value field.
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(static_cast<std::uint16_t>(orientation)) + u16(0);
  tiff += u32(0);                                                          // no next directory
  return tiff;
}

// The MIME type is the text between "data:" and the first ";base64,", e.g.
// "data:image/png;base64,AAAA" gives "image/png".
DataUrl split_data_url(std::string_view url) {
  constexpr std::string_view kBase64 = ";base64,";
  const std::size_t marker = url.find(kBase64);
  if (!url.starts_with("data:") || marker == std::string_view::npos) throw std::runtime_error("not a data URL");
  auto bytes = base64_decode(url.substr(marker + kBase64.size()));
  if (!bytes) throw std::runtime_error("data URL: not standard Base64");
  return DataUrl{std::string(url.substr(5, marker - 5)), std::move(*bytes)};
}

PixelImage read_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    throw std::runtime_error(std::string("read_png: ") + image.message);
  }
  // The format is set after the header is read and before PNG_IMAGE_SIZE, which depends on it. Any
  // PNG is turned into 8-bit RGBA, and stride 0 means tightly packed rows.
  image.format = PNG_FORMAT_RGBA;
  PixelImage out{image.width, image.height, 4, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr) == 0) {
    throw std::runtime_error(std::string("read_png: ") + image.message);
  }
  return out;
}

PixelImage read_jpeg(std::string_view bytes) {
  JpegReadState state{};
  state.info.err = jpeg_std_error(&state.errors.pub);
  state.errors.pub.error_exit = jpeg_error_jump;
  state.errors.pub.output_message = jpeg_quiet;
  jpeg_create_decompress(&state.info);
  PixelImage out;
  const bool read = jpeg_read_all(&state, bytes, &out);
  jpeg_destroy_decompress(&state.info);
  if (!read) throw std::runtime_error("read_jpeg: libjpeg refused the file");
  return out;
}

// Only PNG and JPEG are decoded; any other type throws with its name in the message.
PixelImage read_data_url(std::string_view url) {
  const DataUrl data = split_data_url(url);
  if (data.mime_type == "image/png") return read_png(data.bytes);
  if (data.mime_type == "image/jpeg") return read_jpeg(data.bytes);
  throw std::runtime_error("data URL of type " + data.mime_type);
}

}  // namespace quarvel::test
