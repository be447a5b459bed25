#include "lib/expo/gzip.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::expo {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with a gzip header and trailer
constexpr int kMemoryLevel = 8;           // zlib's default
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
constexpr std::size_t kIdleKept = 4;

Error ZlibError(const char* step, int code, const z_stream& stream) {
  return Error(fmt::format("gzip: {} failed: {}", step, stream.msg != nullptr ? stream.msg : zError(code)));
}

// One deflate stream, reset before every body so that it can be used again.
class Deflater {
 public:
  Deflater()
      : status_(deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                             Z_DEFAULT_STRATEGY)) {}
  ~Deflater() {
    if (status_ == Z_OK) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Whether zlib set the stream up; one that failed is never kept for later bodies.
  [[nodiscard]] bool Ready() const noexcept { return status_ == Z_OK; }

  Result<std::string> Run(std::string_view data) {
    if (status_ != Z_OK) return ZlibError("deflateInit2", status_, stream_);
    if (const int code = deflateReset(&stream_); code != Z_OK) return ZlibError("deflateReset", code, stream_);
    std::string out;
    out.resize(deflateBound(&stream_, static_cast<uLong>(std::min(data.size(), kMaxChunk))));
    std::size_t written = 0;
    int code = Z_OK;
    while (code != Z_STREAM_END) {
      if (stream_.avail_in == 0 && !data.empty()) {
        const auto chunk = std::min(data.size(), kMaxChunk);
        stream_.next_in = reinterpret_cast<const Bytef*>(data.data());
        stream_.avail_in = static_cast<uInt>(chunk);
        data.remove_prefix(chunk);
      }
      if (written == out.size()) out.resize(out.size() * 2);
      const auto room = std::min(out.size() - written, kMaxChunk);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      stream_.avail_out = static_cast<uInt>(room);
      code = deflate(&stream_, data.empty() ? Z_FINISH : Z_NO_FLUSH);
      if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) return ZlibError("deflate", code, stream_);
      written += room - stream_.avail_out;
    }
    out.resize(written);
    return out;
  }

 private:
  z_stream stream_{};
  int status_;
};

// Setting up a deflate stream allocates and clears about 256 KiB, which costs more than compressing a
// typical exposition; so streams are kept between bodies. Only a few idle ones are kept, so memory follows
// the number of compressions running at once, not the number of connections.
class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Take() {
    {
      const std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto deflater = std::move(idle_.back());
        idle_.pop_back();
        return deflater;
      }
    }
    return std::make_unique<Deflater>();
  }

  void Give(std::unique_ptr<Deflater> deflater) {
    const std::lock_guard lock(mu_);
    if (idle_.size() < kIdleKept) idle_.push_back(std::move(deflater));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> idle_;
};

DeflaterPool& Pool() {
  // Never destroyed: a connection thread may still compress while the process ends.
  static DeflaterPool* const pool = new DeflaterPool();
  return *pool;
}

}  // namespace

Result<std::string> Gzip(std::string_view data) {
  auto deflater = Pool().Take();
  auto result = deflater->Run(data);
  if (deflater->Ready()) Pool().Give(std::move(deflater));
  return result;
}

}  // namespace corvane::expo
