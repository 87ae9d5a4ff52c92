/*
 * Compresses a finished body in memory, as gzip or as a Zstandard frame. Both functions size the
 * output by the library's worst-case bound, compress, then trim to the bytes written. Each call
 * sets up its own compressor state, so calls share nothing.
 */
#include "lib/prom/compress.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "lib/base/c_ptr.h"

namespace vantrel::prom {
namespace {

// deflateInit2 windowBits: 15 for the window, +16 for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

std::expected<std::string, Error> Gzip(std::string_view data) {
  z_stream stream{};
  if (int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                            Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return std::unexpected(Error{fmt::format("gzip: init failed ({})", rc)});
  }
  // Created only after a successful init, the guard releases zlib's state on every later return.
  CPtr<z_stream, deflateEnd> guard(&stream);
  std::string out(deflateBound(&stream, data.size()), '\0');
  // zlib counts in 32 bits: hand over input and output room in chunks.
  constexpr std::size_t kChunk = 1u << 30;
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  while (true) {
    if (stream.avail_in == 0 && inPos < data.size()) {
      // A 2.5 GiB body goes in as 1, 1 and 0.5 GiB.
      std::size_t feed = std::min(data.size() - inPos, kChunk);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
      stream.avail_in = static_cast<uInt>(feed);
      inPos += feed;
    }
    // Growing can move the buffer, so next_out is set anew on every turn.
    if (outPos == out.size()) out.resize(out.size() * 2 + 4096);
    std::size_t room = std::min(out.size() - outPos, kChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    stream.avail_out = static_cast<uInt>(room);
    // Empty input asks for Z_FINISH at once and still yields a complete gzip stream.
    int rc = deflate(&stream, inPos == data.size() ? Z_FINISH : Z_NO_FLUSH);
    outPos += room - stream.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that no progress was possible; the next turn supplies more room or
    // input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(Error{fmt::format("gzip: deflate failed ({})", rc)});
    }
  }
  out.resize(outPos);
  return out;
}

std::expected<std::string, Error> Zstd(std::string_view data) {
  CPtr<ZSTD_CCtx, ZSTD_freeCCtx> ctx(ZSTD_createCCtx());
  if (!ctx) return std::unexpected(Error{"zstd: cannot create a context"});
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), data.data(), data.size(), 1);
  // The result is either a size or an error code, so it must be tested before it is used as a
  // length.
  if (ZSTD_isError(n)) return std::unexpected(Error{fmt::format("zstd: {}", ZSTD_getErrorName(n))});
  out.resize(n);
  return out;
}

}  // namespace vantrel::prom
