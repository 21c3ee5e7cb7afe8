// Identifiers and page descriptions of the page store's public interface.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace zovuduv::pagestore {

// A page's number: its offset in the file divided by the page size.
using Pgid = uint64_t;
// A transaction id; the current meta page carries the last committed one.
using Txid = uint64_t;

// The description of one page (Tx::Page).
struct PageInfo {
  int64_t id = 0;
  // "branch", "leaf", "meta", "freelist", "free" or "unknown<%02x>".
  std::string type;
  int64_t count = 0;           // elements (or free-list ids)
  int64_t overflow_count = 0;  // pages after the first one
};

}  // namespace zovuduv::pagestore
