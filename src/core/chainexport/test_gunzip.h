// Test support: reads a whole gzip file (one or more members) back, so tests compare the
// export's decompressed bytes and see whether the stream was closed properly.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace zovuduv::core::testing {

struct Gunzipped {
  std::string data;
  bool complete = false;  // the stream ended with its trailer and nothing followed
};

inline Gunzipped Gunzip(std::string_view gz) {
  Gunzipped out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.data.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated input
  }
  out.complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

}  // namespace zovuduv::core::testing
