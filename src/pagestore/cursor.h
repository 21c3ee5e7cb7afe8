// Cursor: a position in one bucket, walking its keys in byte order.
//
//   pagestore::Cursor c = bucket->Cursor();
//   for (auto e = c.First(); e; e = c.Next()) Use(*e.key, e.value);
//
// A cursor reads stored pages straight from the mapping, and the nodes a writable transaction
// has materialised where there are any. Writes through the bucket do not adjust its position:
// a level that stands on a stored page keeps seeing the stored entries, so a forward scan that
// deletes each key it visits still visits every key once.
//
// Ownership: a cursor is a value that owns its position (made with one allocation; moves
// allocate nothing, and nothing is allocated per step). A moved-from cursor may only be
// assigned to or destroyed. Keys and values returned point into the mapping or the
// transaction's memory and are valid until the transaction ends. A nested bucket's key comes
// back with no value.
//
// Errors: `Delete` returns "tx closed", "tx not writable", "incompatible value". Moving a cursor
// of a closed transaction returns no entry; a damaged page met while moving returns no entry
// and fails the transaction (its commit returns the fault's error).
//
// Thread-safety: a cursor belongs to its transaction and is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace zovuduv::pagestore {

class Bucket;
class CursorImpl;

// What a cursor stands on. No key: no entry. No value: the key names a nested bucket.
struct CursorEntry {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  explicit operator bool() const { return key.has_value(); }
};

class Cursor {
 public:
  // A cursor over `bucket`, standing on no entry yet.
  explicit Cursor(pagestore::Bucket* bucket);
  ~Cursor();
  // A copy stands where `other` stands and moves on its own.
  Cursor(const Cursor& other);
  Cursor& operator=(const Cursor& other);
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;

  pagestore::Bucket* Bucket() const;
  CursorEntry First();
  CursorEntry Last();
  CursorEntry Next();
  CursorEntry Prev();
  // The key, or the first key after where it would be.
  CursorEntry Seek(std::string_view key);
  // Removes the entry under the cursor.
  util::Result<> Delete();

 private:
  std::unique_ptr<CursorImpl> impl_;
};

}  // namespace zovuduv::pagestore
