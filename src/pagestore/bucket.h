// Bucket: an ordered map from byte keys to byte values (or nested buckets), stored as a B+tree
// of pages and seen through one transaction.
//
//   ZV_ASSIGN_OR_RETURN(Bucket* blocks, tx.CreateBucketIfNotExists("blocks"));
//   ZV_RETURN_IF_ERROR(blocks->Put(HeightKey(7), json));
//   ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, blocks->Get(HeightKey(7)));
//
// A small nested bucket (one leaf of at most a quarter page, with no nested bucket of its own)
// is stored inline inside its parent's entry; it gets pages of its own at the commit that finds
// it larger, and becomes inline again when it shrinks back.
//
// Ownership: the transaction owns every bucket object; pointers stay valid until it ends (a
// deleted or moved bucket's object must not be used further). Callers never make buckets: they
// come from the transaction and its buckets. Keys and values handed in are copied; keys and
// values returned are valid until the transaction ends.
//
// Errors (shared values of errors.h): "tx closed", "tx not writable", "bucket name required",
// "bucket already exists", "bucket not found", "incompatible value", "key required",
// "key too large", "value too large", "delete bucket: %s", "the source and target are the same
// bucket", "the source and target buckets are in different database files". Every check comes
// before any change. A broken invariant or a damaged page ends the operation with an error whose
// cause is ErrInternalFault() or ErrInvalid(), and fails the transaction: later operations that
// return a result return that error again, and its commit (or rollback) rolls back and returns
// it too.
//
// Thread-safety: a bucket belongs to its transaction and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/cursor.h"
#include "pagestore/types.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class Tx;
class BucketImpl;

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;
inline constexpr double kDefaultFillPercent = 0.5;

struct BucketStats {
  int64_t branch_page_n = 0;        // branch pages
  int64_t branch_overflow_n = 0;    // their overflow pages
  int64_t leaf_page_n = 0;          // leaf pages
  int64_t leaf_overflow_n = 0;      // their overflow pages
  int64_t key_n = 0;                // entries, nested-bucket entries included
  int64_t depth = 0;                // levels
  int64_t branch_alloc = 0;         // bytes allocated to branch pages
  int64_t branch_inuse = 0;         // bytes used in them
  int64_t leaf_alloc = 0;           // bytes allocated to leaf pages
  int64_t leaf_inuse = 0;           // bytes used in them
  int64_t bucket_n = 0;             // buckets, this one included
  int64_t inline_bucket_n = 0;      // inline buckets
  int64_t inline_bucket_inuse = 0;  // bytes used by inline buckets

  // Sums field by field; depth becomes the larger.
  void Add(const BucketStats& other);
};

struct BucketStructure {
  std::string name;
  int key_n = 0;  // plain keys
  std::vector<BucketStructure> children;
};

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  pagestore::Tx* Tx() const;
  // The root page id; 0 for an inline bucket.
  Pgid Root() const;
  bool Writable() const;

  pagestore::Cursor Cursor();
  // The nested bucket `name`, or null (also for a plain value).
  Bucket* GetBucket(std::string_view name);
  util::Result<Bucket*> CreateBucket(std::string_view name);
  util::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  util::Result<> DeleteBucket(std::string_view name);
  // Moves nested bucket `name` into `target` (same transaction).
  util::Result<> MoveBucket(std::string_view name, Bucket* target);

  // The value (possibly empty), or none for a missing key or a nested bucket's name. A
  // damaged page on the way is an error (and fails the transaction), never "missing"; so is a
  // closed transaction ("tx closed").
  util::Result<std::optional<std::string_view>> Get(std::string_view key);
  util::Result<> Put(std::string_view key, std::string_view value);
  // Deleting a missing key succeeds.
  util::Result<> Delete(std::string_view key);

  uint64_t Sequence() const;
  util::Result<> SetSequence(uint64_t value);
  util::Result<uint64_t> NextSequence();

  // Calls `fn` for every entry in key order (no value for nested buckets); its first error
  // ends the walk and is returned.
  using ForEachFn =
      std::function<util::Result<>(std::string_view key, std::optional<std::string_view> value)>;
  util::Result<> ForEach(const ForEachFn& fn);
  util::Result<> ForEachBucket(const std::function<util::Result<>(std::string_view name)>& fn);

  // Counts over the stored pages (changes of the current transaction are not seen).
  BucketStats Stats();
  BucketStructure Inspect();

  // How full splits leave pages (clamped to 0.1 .. 1.0 there); not stored in the file.
  double fill_percent() const;
  void set_fill_percent(double f);

 private:
  // The one implementation derives from this class; nothing else makes buckets.
  friend class BucketImpl;
  Bucket() = default;
  ~Bucket() = default;
};

}  // namespace zovuduv::pagestore
