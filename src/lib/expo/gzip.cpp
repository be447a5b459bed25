#include "lib/expo/gzip.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace corvane::expo {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with a gzip header and trailer
constexpr int kMemoryLevel = 8;           // zlib's default
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

Error ZlibError(const char* step, int code, const z_stream& stream) {
  return Error(fmt::format("gzip: {} failed: {}", step, stream.msg != nullptr ? stream.msg : zError(code)));
}

class Deflater {
 public:
  Deflater() : status_(deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                                    Z_DEFAULT_STRATEGY)) {}
  ~Deflater() {
    if (status_ == Z_OK) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Result<std::string> Run(std::string_view data) {
    if (status_ != Z_OK) return ZlibError("deflateInit2", status_, stream_);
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

}  // namespace

Result<std::string> Gzip(std::string_view data) { return Deflater().Run(data); }

}  // namespace corvane::expo
