// A gzip inflater for answers that arrive in pieces: the output goes on in pieces too, with
// a cap on the whole, so a small compressed body can neither fill the memory nor the disk.
//
// Thread-safety: one object per stream, used by one thread.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "util/format.h"
#include "util/result.h"

namespace zovuduv::node {

// Inflates one gzip member that arrives in pieces and hands the output on in pieces of at most
// 64 KiB, at most `max_out` bytes in all, so that a small body cannot fill the memory.
class GunzipPieces final {
 public:
  using Out = std::function<util::Result<>(std::string_view)>;
  explicit GunzipPieces(size_t max_out) : max_out_(max_out) {
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GunzipPieces() {
    if (ok_) inflateEnd(&zs_);
  }
  GunzipPieces(const GunzipPieces&) = delete;
  GunzipPieces& operator=(const GunzipPieces&) = delete;

  util::Result<> Write(std::string_view in, const Out& out) {
    if (!ok_) return util::Error("gzip init fehlgeschlagen");
    if (in.empty()) return {};
    if (ended_) return util::Error("gzip: Daten nach dem Ende des Streams");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    while (zs_.avail_in > 0 || !ended_) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof(buf);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = sizeof(buf) - zs_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return util::Error(
            util::Format("gzip: ungueltige Daten (%s)", zs_.msg != nullptr ? zs_.msg : "korrupt"));
      }
      total_ += produced;
      if (total_ > max_out_) {
        return util::Error(util::Format("gzip: entpackt mehr als %d Bytes", max_out_));
      }
      if (produced > 0) ZV_RETURN_IF_ERROR(out(std::string_view(buf, produced)));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (zs_.avail_in > 0) return util::Error("gzip: Daten nach dem Ende des Streams");
        break;
      }
      if (produced == 0 && zs_.avail_in == 0) break;
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;
    }
    return {};
  }
  util::Result<> Finish() const {
    if (!ended_) return util::Error("gzip: Stream unvollstaendig");
    return {};
  }

 private:
  const size_t max_out_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  size_t total_ = 0;
};

}  // namespace zovuduv::node
