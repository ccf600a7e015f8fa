// bench_normalize_image [RUNS]
//
// Makes a 4,000 x 3,000 JPEG photograph and a 3,000 x 2,000 PNG one, and converts each with
// normalize_image (which starts the image decoder child, the built quarvel in its image mode,
// for every call) and with ImageMagick (convert FILE -scale 2048x2048 -quality 87
// -sampling-factor 1x1 OUT.jpg), RUNS times each (default 5), turn about. Prints the median
// time and the peak memory of both side by side: ours must take at most 1.5 times
// ImageMagick's time and no more memory. Then refuses hostile files (a header claiming
// 30,000 x 30,000, cut files, an iCCP chunk inflating to 3 GiB, thousands of progressive
// scans, decodes over the memory cap) and prints their time and memory: each must take at
// most the time the JPEG photograph takes (a PNG whose iCCP chunk is skipped: 1.5 times what
// the same PNG without it takes), and no more memory than the decoders' 64 MiB cap.
//
// Our memory is the decoder child's peak resident set (VmHWM, read at its exit) converting the
// file once, less that of the same child converting a 1 x 1 PNG: what the file costs beyond the
// child's start-up. ImageMagick's is its whole peak (wait4). Exits 1 when a figure misses its
// floor, 2 when something cannot be measured.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/sized_request.hpp"
#include "local_agent_files/images/normalize_image.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "support/child_run.hpp"
#include "support/must.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace quarvel;

constexpr double kTimeRatioFloor = 1.5;
constexpr double kDecodeCapMiB = 64;

struct Sample {
  std::string name;
  fs::path file;
  std::string extension;
  std::optional<fs::path> clean = std::nullopt;  // the same picture without what makes it hostile
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

struct Run {
  double ms = 0;
  double peak_mib = 0;
  int status = 0;
};

// Runs a program and waits for it: its wall time, peak resident set and exit status.
Run run_program(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto started = SteadyClock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
  run.peak_mib = usage.ru_maxrss / 1024.0;
  run.status = status;
  return run;
}

const ImageDecoderProgram kDecoder{QUARVEL_EXE, {"--quarvel-image-decode"}, {}};

// Our conversion: the time of one call, the child's start included, and its outcome.
std::pair<double, std::string> time_ours(const std::string& bytes, const std::string& extension) {
  const auto started = SteadyClock::now();
  auto url = normalize_image(bytes, extension, kDecoder);
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
  return {ms, url ? "sent as " + url->substr(5, url->find(';') - 5) : url.error()};
}

// The decoder child's peak resident set converting the file once, in MiB.
double child_peak(const std::string& bytes, const std::string& extension) {
  const std::string format = extension == "jpg" ? "jpeg" : extension;
  const auto peak = bench::traced_peak({QUARVEL_EXE, "--quarvel-image-decode"},
                                       sized_request_header(format, bytes.size()) + bytes, std::uint64_t{1} << 30);
  if (peak.resident_mib <= 0 || peak.output.empty()) {
    std::fprintf(stderr, "the decoder child could not be measured\n");
    std::exit(2);
  }
  return peak.resident_mib;
}

// What the file costs the child beyond its start-up.
double memory_ours(const Sample& sample) {
  static const double start_up = child_peak(test::png_file(test::flat_rows(1, 1, {0, 0, 0, 255})), "png");
  return child_peak(read_file(sample.file), sample.extension) - start_up;
}

std::optional<fs::path> find_convert() {
  for (const char* candidate : {"/usr/bin/convert", "/usr/local/bin/magick", "/usr/bin/magick"}) {
    if (fs::exists(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

// A zlib stream of `pieces` x 16 MiB of zeros: one piece after zeros compresses to the same
// bytes wherever it stands, so it is repeated instead of compressing gigabytes.
std::string deflated_zeros(std::size_t pieces) {
  constexpr std::size_t kPiece = 16 << 20;
  const std::vector<unsigned char> zeros(kPiece);
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  std::vector<unsigned char> buffer(1 << 20);
  const auto compress = [&](std::size_t length, int flush) {
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    deflate(&stream, flush);
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  };
  std::string out = compress(kPiece, Z_SYNC_FLUSH);
  const std::string repeated = compress(kPiece, Z_SYNC_FLUSH);
  for (std::size_t i = 1; i < pieces; ++i) out += repeated;
  out += compress(0, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

std::vector<Sample> write_photos(const fs::path& dir) {
  write_file(dir / "photo.jpg", test::jpeg_file(test::photo_rows(4000, 3000, 3), {.quality = 92}));
  // Less sensor noise than the JPEG's: a noisy photo of this size would pass 8 MiB as PNG.
  write_file(dir / "photo.png", test::png_file(test::photo_rows(3000, 2000, 3, 2), {.color_type = 2}));
  return {{"4,000 x 3,000 JPEG photo (2.1 MiB)", dir / "photo.jpg", "jpg"},
          {"3,000 x 2,000 PNG photo (8.0 MiB)", dir / "photo.png", "png"}};
}

std::vector<Sample> write_hostile(const fs::path& dir) {
  const std::string png = test::png_file(test::photo_rows(1500, 1000, 3), {.color_type = 2});
  std::string huge_png = png;
  for (int i = 0; i < 4; ++i) {
    huge_png[16 + i] = static_cast<char>((30000u >> (24 - 8 * i)) & 0xFF);
    huge_png[20 + i] = static_cast<char>((30000u >> (24 - 8 * i)) & 0xFF);
  }
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(huge_png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) huge_png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  const std::string jpeg = test::jpeg_file(test::photo_rows(4000, 3000, 3), {.quality = 92});
  const std::string iccp = std::string("bomb\0", 5) + '\0' + deflated_zeros(192);

  write_file(dir / "huge.png", huge_png);
  write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() * 9 / 10));
  write_file(dir / "cut.png", png.substr(0, png.size() * 9 / 10));
  write_file(dir / "clean.png", png);
  write_file(dir / "iccp.png", test::insert_png_chunk(png, "iCCP", iccp));
  write_file(dir / "scans.jpg",
             test::jpeg_file(test::photo_rows(2000, 1500, 3), {.quality = 92, .every_coefficient_scans = true}));
  write_file(dir / "deep.png", test::png_file(test::flat_rows(4000, 4000, std::vector<std::uint8_t>(8, 0x80)),
                                              {.color_type = 6, .bit_depth = 16}));
  write_file(dir / "coefficients.jpg",
             test::jpeg_file(test::flat_rows(4000, 4000, {40, 50, 60}), {.progressive = true, .full_chroma = true}));
  return {
      {"PNG header claiming 30,000 x 30,000", dir / "huge.png", "png"},
      {"4,000 x 3,000 JPEG cut at 90%", dir / "cut.jpg", "jpg"},
      {"1,500 x 1,000 PNG cut at 90%", dir / "cut.png", "png"},
      {"PNG with an iCCP chunk inflating to 3 GiB", dir / "iccp.png", "png", dir / "clean.png"},
      {"2,000 x 1,500 JPEG of 1,892 scans", dir / "scans.jpg", "jpg"},
      {"16-bit RGBA PNG of 4,000 x 4,000", dir / "deep.png", "png"},
      {"progressive 4:4:4 JPEG of 4,000 x 4,000", dir / "coefficients.jpg", "jpg"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "bench-normalize-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path dir = pattern;
  const auto convert = find_convert();
  bool ok = true;

  std::printf("%-44s %12s %12s %14s %14s  %s\n", "photo", "ours ms", "floor ms", "ours MiB", "floor MiB", "outcome");
  double photo_ms = 0;
  for (const Sample& sample : write_photos(dir)) {
    const std::string bytes = read_file(sample.file);
    (void)time_ours(bytes, sample.extension);  // warm-up
    std::vector<double> ours;
    std::vector<double> theirs;
    double their_mib = 0;
    std::string outcome;
    for (int i = 0; i < runs; ++i) {
      auto [ms, what] = time_ours(bytes, sample.extension);
      ours.push_back(ms);
      outcome = what;
      if (convert) {
        const Run run = run_program({convert->string(), sample.file.string(), "-scale", "2048x2048", "-quality", "87",
                                     "-sampling-factor", "1x1", (dir / "out.jpg").string()},
                                    dir / "convert.txt");
        if (run.status != 0) {
          std::fprintf(stderr, "convert failed on %s\n", sample.name.c_str());
          return 2;
        }
        theirs.push_back(run.ms);
        their_mib = std::max(their_mib, run.peak_mib);
      }
    }
    const double our_ms = median(ours);
    const double our_mib = memory_ours(sample);
    if (sample.extension == "jpg") photo_ms = our_ms;
    if (convert) {
      const double floor_ms = median(theirs) * kTimeRatioFloor;
      const bool fits = our_ms <= floor_ms && our_mib <= their_mib;
      ok = ok && fits;
      std::printf("%-44s %12.1f %12.1f %14.1f %14.1f  %s%s\n", sample.name.c_str(), our_ms, floor_ms, our_mib,
                  their_mib, outcome.c_str(), fits ? "" : "  MISSES ITS FLOOR");
    } else {
      std::printf("%-44s %12.1f %12s %14.1f %14s  %s\n", sample.name.c_str(), our_ms, "-", our_mib, "-",
                  outcome.c_str());
    }
  }
  if (convert) {
    std::printf("floors: 1.5 x ImageMagick's median time (%s, same files, same run); its peak memory\n\n",
                convert->c_str());
  } else {
    std::printf("no floor: ImageMagick's convert was not found (apt-get install imagemagick)\n\n");
  }

  std::printf("%-44s %12s %12s %14s %14s  %s\n", "hostile file", "ours ms", "floor ms", "ours MiB", "floor MiB",
              "outcome");
  for (const Sample& sample : write_hostile(dir)) {
    const std::string bytes = read_file(sample.file);
    const std::string clean = sample.clean ? read_file(*sample.clean) : std::string();
    std::vector<double> ours;
    std::vector<double> clean_ms;
    std::string outcome;
    for (int i = 0; i < runs; ++i) {
      auto [ms, what] = time_ours(bytes, sample.extension);
      ours.push_back(ms);
      outcome = what;
      if (sample.clean) clean_ms.push_back(time_ours(clean, sample.extension).first);
    }
    const double our_ms = median(ours);
    const double floor_ms = sample.clean ? median(clean_ms) * kTimeRatioFloor : photo_ms;
    const double our_mib = memory_ours(sample);
    const bool fits = our_ms <= floor_ms && our_mib <= kDecodeCapMiB;
    ok = ok && fits;
    std::printf("%-44s %12.1f %12.1f %14.1f %14.1f  %s%s\n", sample.name.c_str(), our_ms, floor_ms, our_mib,
                kDecodeCapMiB, outcome.c_str(), fits ? "" : "  MISSES ITS FLOOR");
  }
  std::printf("floors: our time for the 4,000 x 3,000 JPEG photo (iCCP: 1.5 x the same PNG without the chunk), same "
              "run; the decoders' 64 MiB memory cap\n");
  fs::remove_all(dir);
  if (!convert) return 2;
  return ok ? 0 : 1;
}
