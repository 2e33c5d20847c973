// Times zlib alone inflating the payload that a packed viewer carries in its content block: the
// yardstick for the viewer's one-time decode of its site.
//
// usage: bench-inflate <packed-viewer> [runs]
// Prints one line of JSON: the payload and inflated sizes and the median and minimum times of
//  - "single": one inflate call into one output buffer of the inflated size;
//  - "pieces": inflate into 32,760-byte buffers, then join them into one buffer (what the viewer
//    must do, as it does not know the inflated size in advance).
//  - "cold": the first inflate call of the process, into a fresh mapping, before anything has
//    warmed zlib's code and data: the state in which a viewer decodes its site, once.
// Each output buffer is a fresh anonymous mapping, so its page faults are timed as they are in a
// viewer that has just started.

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLengthDigits = 20;
constexpr std::size_t kPieceSize = 32760;

using Clock = std::chrono::steady_clock;

std::vector<unsigned char> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The block's magic is kept as two halves so that this file never holds it whole.
std::size_t findBlock(const std::vector<unsigned char>& image) {
  const char* front = "fe";
  const char* back = "KV";
  for (std::size_t i = 0; i + 4 <= image.size(); ++i) {
    if (std::memcmp(&image[i], front, 2) == 0 && std::memcmp(&image[i + 2], back, 2) == 0) {
      return i;
    }
  }
  throw std::runtime_error("no content block in the file");
}

std::vector<unsigned char> payloadOf(const std::vector<unsigned char>& image) {
  const std::size_t block = findBlock(image);
  const std::size_t lengthAt = block + 4;
  if (lengthAt + kLengthDigits > image.size()) throw std::runtime_error("block cut short");
  const std::string digits(image.begin() + static_cast<std::ptrdiff_t>(lengthAt),
                           image.begin() + static_cast<std::ptrdiff_t>(lengthAt + kLengthDigits));
  const std::size_t length = std::stoul(digits);
  const std::size_t payloadAt = lengthAt + kLengthDigits;
  if (payloadAt + length > image.size()) throw std::runtime_error("payload beyond the file");
  return {image.begin() + static_cast<std::ptrdiff_t>(payloadAt),
          image.begin() + static_cast<std::ptrdiff_t>(payloadAt + length)};
}

struct Mapping {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
  explicit Mapping(std::size_t n) : size(std::max<std::size_t>(n, 1)) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    bytes = static_cast<unsigned char*>(p);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { munmap(bytes, size); }
};

struct Inflater {
  z_stream stream{};
  explicit Inflater(std::vector<unsigned char>& payload) {
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflateInit failed");
    stream.next_in = payload.data();
    stream.avail_in = static_cast<uInt>(payload.size());
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream); }
};

// Inflates into pieces and joins them; returns the inflated size.
std::size_t inflatePieces(std::vector<unsigned char>& payload) {
  Inflater inflater(payload);
  std::vector<std::unique_ptr<unsigned char[]>> pieces;
  std::size_t lastFill = 0;
  for (;;) {
    pieces.push_back(std::make_unique_for_overwrite<unsigned char[]>(kPieceSize));
    inflater.stream.next_out = pieces.back().get();
    inflater.stream.avail_out = static_cast<uInt>(kPieceSize);
    const int result = inflate(&inflater.stream, Z_NO_FLUSH);
    lastFill = kPieceSize - inflater.stream.avail_out;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) throw std::runtime_error("inflate failed");
  }
  const std::size_t total = (pieces.size() - 1) * kPieceSize + lastFill;
  Mapping joined(total);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t n = i + 1 == pieces.size() ? lastFill : kPieceSize;
    std::memcpy(joined.bytes + i * kPieceSize, pieces[i].get(), n);
  }
  return total;
}

// Inflates in one call into a fresh mapping of `room` bytes (only the pages written are faulted
// in); returns the inflated size.
std::size_t inflateSingle(std::vector<unsigned char>& payload, std::size_t room) {
  Mapping out(room);
  Inflater inflater(payload);
  inflater.stream.next_out = out.bytes;
  inflater.stream.avail_out = static_cast<uInt>(out.size);
  if (inflate(&inflater.stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("inflate");
  return out.size - inflater.stream.avail_out;
}

template <typename Work>
double millisecondsOf(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <packed-viewer> [runs]\n", argv[0]);
    return 2;
  }
  try {
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<unsigned char> payload = payloadOf(readFile(argv[1]));
    // Room enough for any site the block can carry: zlib inflates at most about 1,032 to 1.
    constexpr std::size_t kColdRoom = std::size_t{1} << 30;
    double cold = 0;
    std::size_t inflatedSize = 0;
    cold = millisecondsOf([&] { inflatedSize = inflateSingle(payload, kColdRoom); });
    std::vector<double> single;
    std::vector<double> pieces;
    for (int i = 0; i < runs; ++i) {
      single.push_back(millisecondsOf([&] { inflateSingle(payload, inflatedSize); }));
      pieces.push_back(millisecondsOf([&] { inflatePieces(payload); }));
    }
    std::printf(
        "{\"payload_bytes\": %zu, \"inflated_bytes\": %zu, \"cold_ms\": %.3f, "
        "\"single_median_ms\": %.3f, "
        "\"single_min_ms\": %.3f, \"pieces_median_ms\": %.3f, \"pieces_min_ms\": %.3f}\n",
        payload.size(), inflatedSize, cold, median(single),
        *std::min_element(single.begin(), single.end()), median(pieces),
        *std::min_element(pieces.begin(), pieces.end()));
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench-inflate: %s\n", failure.what());
    return 1;
  }
}
