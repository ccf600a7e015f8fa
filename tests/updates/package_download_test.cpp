// The package transfer and the buffer it fills: memory stays within the cap however
// the package is sent, measured as the process's own peak resident memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "services/fake_services.hpp"
#include "updates/package_buffer.hpp"
#include "updates/package_download.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

// Byte sizes, and the host's write size, that the limits below are built from.
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kWrite = 16 * kKiB;  // what the host writes at a time

// "VmRSS"/"VmHWM" of this process, in bytes.
std::size_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * kKiB;
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}

// The growth of the process's peak resident memory while `work` runs.
template <class Fn>
std::size_t peak_growth(Fn&& work) {
  // Writing 5 sets the peak back to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The peak must sit within 1 MiB of the resident size after the reset. Otherwise the growth
  // measured below would include earlier peaks.
  const std::size_t before = status_bytes("VmRSS");
  EXPECT_LE(status_bytes("VmHWM"), before + kMiB) << "the peak was not reset";
  work();
  // The growth is the peak after `work` minus the resident size before it, so memory still held
  // after `work` counts too.
  return status_bytes("VmHWM") - before;
}

// Sends `bytes` bytes in 16 KiB writes, with or without Content-Length, from one
// small block: the host itself holds no copy of the body.
class StreamingHost {
 public:
  StreamingHost() {
    // The first group is the body size in bytes. A "-sized" suffix selects a reply with
    // Content-Length instead of a chunked one.
    host_.server().Get(R"(/linux-x86_64/(\d+)(-sized)?)", [](const httplib::Request& request, httplib::Response& response) {
      const std::size_t bytes = std::stoull(request.matches[1]);
      const bool sized = request.matches[2].length() > 0;
      // Each call writes min(16 KiB, bytes left) from the same block. For example, 32 MiB plus 16
      // KiB takes 2049 writes. Only the chunked form calls `done`, because the sized form already
      // knows its length.
      auto write = [bytes, sized](std::size_t offset, httplib::DataSink& sink) {
        // Every write starts with the block's "#!/bin/sh\n", so any accepted package begins with
        // it.
        static const std::string block = std::string("#!/bin/sh\n") + std::string(kWrite - 10, '#');
        const std::size_t size = std::min(kWrite, bytes - offset);
        if (!sink.write(block.data(), size)) return false;
        if (offset + size == bytes && !sized) sink.done();
        return true;
      };
      if (sized) {
        response.set_content_provider(bytes, "application/octet-stream",
                                      [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        return write(offset, sink);
                                      });
      } else {
        response.set_chunked_content_provider("application/octet-stream", write);
      }
    });
    started_ = host_.start();
  }

  bool started() const { return started_; }
  UpdateOffer offer(std::size_t bytes, bool sized) const {
    const std::string url = host_.base_url() + "linux-x86_64/" + std::to_string(bytes) + (sized ? "-sized" : "");
    return UpdateOffer{"0.7.0", std::nullopt, std::nullopt, Url::parse(url).value(), "c2ln", 60s};
  }

 private:
  fake::ServiceHost host_;
  bool started_ = false;
};

TEST(PackageBuffer, TakesMemoryOnlyForTheBytesItHolds) {
  // Reserves 64 MiB of room, but memory is committed only as bytes are appended.
  auto buffer = PackageBuffer::reserve(64 * kMiB);
  ASSERT_TRUE(buffer.has_value()) << buffer.error();
  EXPECT_EQ(buffer->committed_bytes(), 0u) << "reserving takes no memory";
  const std::string chunk(10000, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(buffer->append(chunk));
  EXPECT_EQ(buffer->size(), 1000000u);
  EXPECT_GE(buffer->committed_bytes(), 1000000u);
  // 100 appends of 10000 bytes commit at least the 1000000 bytes held and less than 16 extra
  // 4096-byte pages.
  EXPECT_LT(buffer->committed_bytes(), 1000000u + 4096u * 16);
  EXPECT_EQ(buffer->view(), std::string(1000000, 'x'));

  // Moving hands over the same bytes.
  PackageBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.size(), 1000000u);
  EXPECT_EQ(moved.view().substr(999990), "xxxxxxxxxx");
}

TEST(PackageBuffer, RefusesWhatWouldPassTheCapAndKeepsWhatItHas) {
  auto buffer = PackageBuffer::reserve(10);
  ASSERT_TRUE(buffer.has_value()) << buffer.error();
  ASSERT_TRUE(buffer->append("0123456"));
  // 7 bytes plus 4 would make 11, past the cap of 10, so the whole append is refused and the 7
  // bytes stay.
  auto refused = buffer->append("7890");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the package is larger than 10 bytes");
  EXPECT_EQ(buffer->view(), "0123456");
  // 7 plus 3 makes exactly 10, which fits. Any further byte is refused.
  ASSERT_TRUE(buffer->append("789"));
  EXPECT_EQ(buffer->view(), "0123456789");
  EXPECT_FALSE(buffer->append("x").has_value());

  // A zero cap still accepts an empty append.
  auto empty = PackageBuffer::reserve(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->append("").has_value());
  EXPECT_FALSE(empty->append("x").has_value());
  EXPECT_EQ(empty->view(), "");
}

TEST(PackageDownload, PeakMemoryStaysWithinTheCapPlusOneChunk) {
  StreamingHost host;
  ASSERT_TRUE(host.started());
  constexpr std::size_t kCap = 32 * kMiB;
  // What else the process allocates meanwhile (libcurl's buffers, the host's thread).
  constexpr std::size_t kSlack = 2 * kMiB;
  struct Row {
    const char* what;
    std::size_t bytes;
    bool sized;
    bool accepted;
  };
  // One write past the cap without Content-Length must be refused while streaming. Exactly the cap
  // must be accepted in both forms.
  const Row rows[] = {
      {"no Content-Length, refused just past the cap", kCap + kWrite, false, false},
      {"no Content-Length, exactly the cap", kCap, false, true},
      {"with Content-Length, exactly the cap", kCap, true, true},
  };
  for (const auto& row : rows) {
    std::size_t received = 0;
    std::optional<Result<PackageBuffer>> package;
    const std::size_t peak = peak_growth([&] {
      package = download_package(host.offer(row.bytes, row.sized), kCap,
                                 [&](std::size_t length, auto) { received += length; });
      // The accepted package is measured while it is still held.
    });
    ASSERT_TRUE(package.has_value());
    if (row.accepted) {
      ASSERT_TRUE(package->has_value()) << row.what << ": " << package->error();
      EXPECT_EQ((*package)->size(), row.bytes) << row.what;
      EXPECT_TRUE((*package)->view().starts_with("#!/bin/sh\n")) << row.what;
    } else {
      ASSERT_FALSE(package->has_value()) << row.what;
      // 33554432 is the 32 MiB cap written out in bytes.
      EXPECT_EQ(package->error(), "the package is larger than 33554432 bytes") << row.what;
    }
    // More than the cap minus one write must have arrived, so the refused row read almost to the
    // cap before stopping.
    EXPECT_GT(received, kCap - kWrite) << row.what;
    // Peak growth may be at most the cap, plus one write in flight, plus the slack.
    EXPECT_LE(peak, kCap + kWrite + kSlack) << row.what << ": the peak grew by " << peak << " bytes";
    RecordProperty(std::string("peak bytes, ") + row.what, std::to_string(peak));
    std::cout << "peak growth with a " << kCap / kMiB << " MiB cap, " << row.what << ": " << peak << " bytes ("
              << static_cast<double>(peak) / kMiB << " MiB)\n";
  }
}

}  // namespace
}  // namespace quarvel::test
