// Database handle: creating, opening, locking, mapping, growing and closing.
#include "pagestore/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pagestore/errors.h"
#include "pagestore/fault_env.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "util/clock.h"

namespace zovuduv::pagestore {
namespace {

using common::kPgidNoFreelist;
using common::Meta;
using common::Pgids;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixes the page size for new files, because a page size of 0 would take the machine's memory page
// size and the byte offsets in these tests would then vary.
Options PageSize(uint32_t page_size = kPage) {
  Options o;
  o.page_size = page_size;
  return o;
}

// Reports a failed open with its message but does not stop the test: the result is then null, so a
// test that goes on to use the handle needs its own null check first.
std::unique_ptr<DB> MustOpen(const std::string& path, const Options& o = PageSize()) {
  auto db = DB::Open(path, 0600, &o);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

// Gives the text "opened" when the open succeeds, so a wrong success shows up as a plain text
// mismatch. The handle dies on return, which closes it and releases its lock.
std::string OpenError(const std::string& path, const Options& o = PageSize()) {
  auto db = DB::Open(path, 0600, &o);
  if (db.ok()) return "opened";
  return db.error().message();
}

// The golden bytes of a new file with 4096-byte pages.
std::vector<uint8_t> NewFileGolden() {
  // Starts from four zeroed pages, so only the bytes that differ from zero are set below and every
  // other byte of the 16384 is expected to be zero.
  std::vector<uint8_t> want(4 * kPage);
  // The two values differ because the checksum covers the txid, which is 0 in one meta and 1 in
  // the other.
  const uint64_t checksums[2] = {0x07516e114689fdeeull, 0x264c351a5179480full};
  for (int m = 0; m < 2; ++m) {
    uint8_t* p = want.data() + m * kPage;
    p[0] = static_cast<uint8_t>(m);  // id
    p[8] = 0x04;                     // meta flag
    const uint8_t record[] = {0xED, 0xDA, 0x0C, 0xED, 2, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
    std::memcpy(p + 16, record, sizeof record);
    p[32] = 3;                        // root
    p[48] = 2;                        // free list
    // The mark is the first page id not yet in use: pages 0 to 3 exist, so it is 4.
    p[56] = 4;                        // high-water mark
    // Txid 0 on page 0 and 1 on page 1 make the second meta the newer one, which is why a fresh
    // handle reports txid 1.
    p[64] = static_cast<uint8_t>(m);  // txid
    // Least significant byte first: for meta 0, offset 72 gets 0xee and offset 79 gets 0x07.
    for (int i = 0; i < 8; ++i) p[72 + i] = static_cast<uint8_t>(checksums[m] >> (8 * i));
  }
  // Each page names its own id at offset 0 and its type at offset 8, here the free-list flag for
  // page 2 and the leaf flag for page 3.
  want[2 * kPage] = 2;
  want[2 * kPage + 8] = 0x10;
  want[3 * kPage] = 3;
  want[3 * kPage + 8] = 0x02;
  return want;
}

// A sound file of `pages` pages whose metas carry the given txids and no stored free list;
// page 3 is an empty root leaf.
FileImage SoundImage(common::Txid txid0 = 2, common::Txid txid1 = 3, size_t pages = 4) {
  // The page count also serves as the high-water mark of both metas, so with more than four pages
  // the extra ones lie below the mark yet are reachable from nowhere, and the walk finds them
  // free.
  FileImage img(kPage, pages);
  img.SetLeaf(3, {});
  img.SetMeta(0, txid0, 3, kPgidNoFreelist, pages);
  img.SetMeta(1, txid1, 3, kPgidNoFreelist, pages);
  return img;
}

// Keeps a writable open from committing a rebuilt free list, so an image without a stored list
// keeps its metas and pages as the test built them.
Options NoFreelistSync() {
  Options o = PageSize();
  o.no_freelist_sync = true;
  return o;
}

TEST(DbOpenTest, NewFileIsTheFourInitialPagesMappedTo32K) {
  TempDir dir;
  const std::string path = dir.File("blocks.db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  std::vector<uint8_t> bytes = ReadAll(path);
  // The four pages take only 16384 bytes; the writable open extends the file to the smallest
  // mapping, 32 KiB.
  ASSERT_EQ(bytes.size(), 32768u);
  const std::vector<uint8_t> golden = NewFileGolden();
  EXPECT_TRUE(std::equal(golden.begin(), golden.end(), bytes.begin()));
  EXPECT_TRUE(
      std::all_of(bytes.begin() + golden.size(), bytes.end(), [](uint8_t b) { return b == 0; }));

  const Meta m = DBTestPeer::Meta(*db);
  EXPECT_EQ(m.txid, 1u);  // the first writable transaction gets id 2
  EXPECT_EQ(m.root.root, 3u);
  EXPECT_EQ(DBTestPeer::MappedSize(*db), 32768u);
  EXPECT_EQ(db->Stats().free_page_n, 0);
  EXPECT_EQ(db->Path(), path);
  EXPECT_FALSE(db->IsReadOnly());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(std::filesystem::file_size(path), 32768u);

  // Reopening writes nothing: the same bytes.
  db = MustOpen(path);
  EXPECT_EQ(ReadAll(path), bytes);
}

TEST(DbOpenTest, PageSizeComesFromTheFileOrTheOptions) {
  TempDir dir;
  {
    // Four pages of 8192 bytes make exactly 32768, so this file already has the length of the
    // smallest mapping and needs no extension.
    auto db = MustOpen(dir.File("a.db"), PageSize(8192));
    EXPECT_EQ(db->Info()->page_size, 8192);
  }
  // An existing file keeps its page size whatever the options say.
  auto db = MustOpen(dir.File("a.db"), PageSize(1024));
  EXPECT_EQ(db->Info()->page_size, 8192);
  EXPECT_EQ(std::filesystem::file_size(dir.File("a.db")), 32768u);

  // Meta 0 damaged: the probe finds meta 1 at 8192.
  ASSERT_TRUE(db->Close().ok());
  std::vector<uint8_t> bytes = ReadAll(dir.File("a.db"));
  // Offset 16 is the first byte of the meta record, just behind the 16-byte page header, so meta 0
  // no longer validates and cannot supply the page size.
  bytes[16] ^= 0xFF;
  WriteAll(dir.File("a.db"), bytes);
  // Default options name no page size, so 8192 can only come from the file itself.
  db = MustOpen(dir.File("a.db"), Options());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Info()->page_size, 8192);
  EXPECT_EQ(DBTestPeer::Meta(*db).txid, 1u);

  EXPECT_EQ(OpenError(dir.File("b.db"), PageSize(1000)), "invalid page size 1000");
}

// Both metas point at the same root and differ in their high-water marks, so the mark read back
// after opening tells which meta was chosen.
TEST(DbOpenTest, MetaChoice) {
  struct Case {
    const char* name;
    common::Txid txid0, txid1;
    // A plain function pointer, so the damage functions cannot capture anything and work only on
    // the image passed in.
    void (*damage)(FileImage&);
    uint64_t want_hwm;  // meta 0 carries high-water mark 4, meta 1 carries 5
  };
  const Case cases[] = {
      {"equal txids take meta 0", 7, 7, [](FileImage&) {}, 4},
      {"higher txid wins", 7, 8, [](FileImage&) {}, 5},
      {"higher txid on page 0", 9, 8, [](FileImage&) {}, 4},
      {"bad checksum falls back", 7, 8, [](FileImage& img) { img.bytes()[kPage + 70] ^= 1; }, 4},
      {"version 1 falls back", 7, 8,
       [](FileImage& img) {
         // Edits that go through WriteMeta test the field itself; the checksum case flips a raw
         // byte instead, which leaves the stored checksum stale.
         img.meta(1).version = 1;
         img.WriteMeta(1);
       },
       4},
      {"newer meta beyond the file falls back", 7, 8,
       [](FileImage& img) {
         // The file holds 5 pages, so a mark of 1000 claims pages that do not exist.
         img.meta(1).pgid = 1000;
         img.WriteMeta(1);
       },
       4},
      {"newer meta with its root above its mark falls back", 7, 8,
       [](FileImage& img) {
         // Page ids in use lie below the mark, so with a mark of 5 the highest possible root is 4
         // and root 5 is already refused.
         img.meta(1).root.root = 5;
         img.WriteMeta(1);
       },
       4},
      {"newer meta of another page size falls back", 7, 8,
       [](FileImage& img) {
         // The record sits at offset 4096 but claims pages of 8192 bytes, so it contradicts its
         // own position.
         img.meta(1).page_size = 8192;
         img.WriteMeta(1);
       },
       4},
      {"damaged meta 0, valid meta 1", 9, 8, [](FileImage& img) { img.bytes()[20] = 1; }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Five pages are needed for meta 1 with its mark of 5 to be valid; meta 0 with mark 4 simply
    // leaves the last page unused.
    FileImage img(kPage, 5);
    img.SetLeaf(3, {});
    img.SetMeta(0, c.txid0, 3, kPgidNoFreelist, 4);
    img.SetMeta(1, c.txid1, 3, kPgidNoFreelist, 5);
    c.damage(img);
    img.Save(dir.File("x.db"));
    // With the free list kept in memory Open commits nothing, so the meta read back is the one
    // picked from the file and not a newer one written during the open.
    auto db = MustOpen(dir.File("x.db"), NoFreelistSync());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(DBTestPeer::Meta(*db).pgid, c.want_hwm);
  }
}

TEST(DbOpenTest, RefusedFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> (*make)();
    const char* want;
    // Null for the size error, where only the text is compared.
    const util::Error* cause;  // or null
  };
  const Case cases[] = {
      {"100 bytes", [] { return std::vector<uint8_t>(100, 0xAB); }, "invalid database",
       &ErrInvalid()},
      {"5000 zero bytes", [] { return std::vector<uint8_t>(5000); }, "file size too small 5000",
       nullptr},
      {"two zero pages", [] { return std::vector<uint8_t>(2 * kPage); }, "invalid database",
       &ErrInvalid()},
      {"version 1",
       [] {
         // Both metas get the same damage, since a single valid one would be enough for the file
         // to open.
         FileImage img = SoundImage();
         img.meta(0).version = 1;
         img.WriteMeta(0);
         img.meta(1).version = 1;
         img.WriteMeta(1);
         return img.bytes();
       },
       "version mismatch", &ErrVersionMismatch()},
      {"flipped txid byte in both",
       [] {
         FileImage img = SoundImage();
         // The txid starts at offset 64 of its page, so this flips a bit in its highest byte and
         // leaves the stored checksum as it was.
         img.bytes()[64 + 7] ^= 1;
         img.bytes()[kPage + 64 + 7] ^= 1;
         return img.bytes();
       },
       "checksum error", &ErrChecksum()},
      {"both metas beyond the file",
       [] {
         FileImage img = SoundImage();
         // A mark of 40 in a file of 4 pages: the records are well formed, so the answer is
         // "invalid database" and not a version or checksum error.
         img.meta(0).pgid = 40;
         img.WriteMeta(0);
         img.meta(1).pgid = 40;
         img.WriteMeta(1);
         return img.bytes();
       },
       "invalid database", &ErrInvalid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir.File("x.db"), c.make());
    auto db = DB::Open(dir.File("x.db"), 0600, nullptr);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), c.want);
    if (c.cause != nullptr) {
      EXPECT_TRUE(db.error().Is(*c.cause));
    }
    // The failed open let go of the lock: the same error again, no time-out.
    Options o;
    // A lock left behind by the first attempt would turn the second error into "timeout"; with the
    // default of 0 the open would wait for ever instead of failing the test.
    o.timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(OpenError(dir.File("x.db"), o), c.want);
  }
}

TEST(DbOpenTest, OpeningWithTheFileListInMemoryWritesNothing) {
  TempDir dir;
  FileImage img = SoundImage();
  img.Save(dir.File("x.db"));
  // Txid 3 stays the newest, as there is no free list to commit; without this option the open
  // would write a list page and a new meta.
  auto db = MustOpen(dir.File("x.db"), NoFreelistSync());
  const std::vector<uint8_t> bytes = ReadAll(dir.File("x.db"));
  ASSERT_EQ(bytes.size(), 32768u);  // only extended to the mapping
  EXPECT_TRUE(std::equal(img.bytes().begin(), img.bytes().end(), bytes.begin()));
}

TEST(DbOpenTest, AFileWithoutStoredFreeListGetsOneUnlessKeptInMemory) {
  TempDir dir;
  // Txids 6 and 7, page 4 unreachable: free pages 2 and 4.
  FileImage img = SoundImage(6, 7, 5);
  img.Save(dir.File("x.db"));
  {
    auto db = MustOpen(dir.File("x.db"));
    // Txid 7 was the newest in the image, and storing the rebuilt list is a commit of its own, so
    // the handle shows 8.
    const Meta m = DBTestPeer::Meta(*db);
    EXPECT_EQ(m.txid, 8u);
    EXPECT_EQ(m.freelist, 2u);  // first fit
    // Pages 2 and 4 were free, and the list itself took page 2, so only 4 is left.
    EXPECT_EQ(DBTestPeer::Freelist(*db)->FreePageIds(), (Pgids{4}));
    EXPECT_EQ(db->Stats().free_page_n, 1);
    // 16 bytes of page header plus 8 bytes for the one page id.
    EXPECT_EQ(db->Stats().freelist_inuse, 24);
  }
  // The commit went to meta page 0 (txid 8) and stored the list.
  const std::vector<uint8_t> bytes = ReadAll(dir.File("x.db"));
  // Page 0 held txid 6, the older of the two metas, so the commit replaced that one and not the
  // newer txid 7.
  const Meta m0 = Meta::Decode(bytes.data() + 16);
  EXPECT_EQ(m0.txid, 8u);
  EXPECT_TRUE(m0.Validate().ok());
  EXPECT_EQ(bytes[2 * kPage + 8], 0x10);
  auto db = MustOpen(dir.File("x.db"), NoFreelistSync());
  // Page 2 is missing from the result because it now holds the stored list and is in use.
  EXPECT_EQ(DBTestPeer::Freelist(*db)->FreePageIds(), (Pgids{4}));
}

TEST(DbOpenTest, FreePagesAreTheUnreachableOnes) {
  TempDir dir;
  // 3: branch -> 4 (leaf over pages 4 and 5), 6 (leaf with bucket "sub" rooted at 8).
  // 2 and 7 are reachable from nowhere.
  FileImage img(kPage, 9);
  // Keys from "a" up to but not including "m" belong under page 4, keys from "m" on under page 6.
  img.SetBranch(3, {{"a", 4}, {"m", 6}});
  // A value of 5000 bytes does not fit one 4096-byte page, so the leaf spans two; page 5 must
  // count as reachable although no branch names it.
  img.SetLeaf(4, {Entry("a", std::string(5000, 'v'))}, 2);
  // The root of "sub" is page 8, reached only through this entry. The bucket "tiny" has root 0,
  // which marks contents stored inline in the value, so the walk must not follow it to page 0.
  img.SetLeaf(6, {Entry("sub", BucketValue(8), common::kBucketLeafFlag),
                  Entry("tiny", BucketValue(0) + std::string(16, '\0'), common::kBucketLeafFlag)});
  img.SetLeaf(8, {Entry("k", "v")});
  // Mark 9 covers pages 0 to 8. Without the two metas and the reachable 3, 4, 5, 6 and 8, pages 2
  // and 7 remain.
  img.SetMeta(0, 4, 3, kPgidNoFreelist, 9);
  img.SetMeta(1, 5, 3, kPgidNoFreelist, 9);
  img.bytes()[7 * kPage + 8] = 0x02;  // garbage on an unreachable page does not matter
  img.Save(dir.File("x.db"));
  auto db = MustOpen(dir.File("x.db"), NoFreelistSync());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(DBTestPeer::Freelist(*db)->FreePageIds(), (Pgids{2, 7}));
  EXPECT_EQ(db->Stats().free_page_n, 2);
}

TEST(DbOpenTest, DamagedTreesFailToOpen) {
  struct Case {
    const char* name;
    void (*build)(FileImage&);
    // Only a part of the message; the prefix common to all of these failures is checked separately
    // in the loop.
    const char* finding;
  };
  const Case cases[] = {
      {"child beyond the mark",
       [](FileImage& img) {
         // Replaces the sound root; the mark is 8, so 7 is the highest id a child may have. The
         // stack in the message lists the path from the root to the offending page.
         img.SetBranch(3, {{"a", 4}, {"b", 20}});
       },
       "page 20: out of bounds: 8 (stack: [3 20])"},
      {"child named twice",
       [](FileImage& img) {
         img.SetBranch(3, {{"a", 4}, {"b", 4}});
       },
       "page 4: multiple references (stack: [3 4])"},
      {"cycle",
       [](FileImage& img) {
         // The root counts as visited before its children are followed, so a link back to it is
         // found as a second reference and the walk cannot loop.
         img.SetBranch(3, {{"a", 4}, {"b", 3}});
       },
       "page 3: multiple references (stack: [3 3])"},
      {"meta page as child",
       [](FileImage& img) {
         img.SetBranch(3, {{"a", 4}, {"b", 1}});
       },
       "page 1: invalid type: meta (stack: [3 1])"},
      {"free-list page as child",
       [](FileImage& img) {
         // Page 5 is otherwise unused, so its type is the only thing wrong with it as a child.
         img.SetFreelist(5);
         img.SetBranch(3, {{"a", 4}, {"b", 5}});
       },
       "page 5: invalid type: freelist (stack: [3 5])"},
      {"page naming another id", [](FileImage& img) { img.PageAt(4).set_id(99); },
       "Page expected to be: 4, but self identifies as 99"},
      {"unknown page type", [](FileImage& img) { img.PageAt(4).set_flags(0x08); },
       "page 4: has unexpected type/flags: 8"},
      {"overflow beyond the mark", [](FileImage& img) { img.PageAt(4).set_overflow(10); },
       "page 4: its overflow pages reach page 14"},
      {"key beyond the page",
       [](FileImage& img) { common::StoreU32(img.PageAt(4).mutable_data() + 20, 9000); },
       "lie outside the page"},
      {"keys out of order",
       [](FileImage& img) {
         // The message shows keys in hex: "b" is 62 and "a" is 61, so the second key is lower than
         // the first.
         img.SetLeaf(4, {Entry("b", "1"), Entry("a", "2")});
       },
       "key[1]=(hex)61 on leaf page(4) needs to be > (found <) than previous element (hex)62. "
       "Stack: [3 4]"},
      {"equal keys",
       [](FileImage& img) {
         img.SetLeaf(4, {Entry("a", "1"), Entry("a", "2")});
       },
       "needs to be > (found =) than previous element"},
      {"key not below the next branch key",
       [](FileImage& img) {
         // The root separates its children at "m" (hex 6d). Key "n" (6e) is in order within its
         // own leaf but belongs under page 6, so only a check against the ancestor's next key
         // finds it.
         img.SetLeaf(4, {Entry("a", "1"), Entry("n", "2")});
       },
       "key[1]=(hex)6e on leaf page(4) needs to be < than key of the next element in ancestor "
       "(hex)6d. Pages stack: [3 4]"},
      {"nested bucket root out of bounds",
       [](FileImage& img) {
         // A nested bucket's root obeys the same limit as a branch child: 30 is not below the mark
         // of 8.
         img.SetLeaf(6, {Entry("m", BucketValue(30), common::kBucketLeafFlag)});
       },
       "page 30: out of bounds: 8"},
      {"short bucket value",
       [](FileImage& img) { img.SetLeaf(6, {Entry("m", "short", common::kBucketLeafFlag)}); },
       "bucket value of 5 bytes is shorter than its 16-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The base tree is sound, a branch on page 3 over the leaves 4 and 6, so each case fails only
    // through its own change.
    FileImage img(kPage, 8);
    img.SetBranch(3, {{"a", 4}, {"m", 6}});
    img.SetLeaf(4, {Entry("a", "1"), Entry("b", "2")});
    img.SetLeaf(6, {Entry("m", "3")});
    c.build(img);
    // Naming no stored list is what makes Open walk the tree; with a stored list it would load
    // that instead.
    img.SetMeta(0, 4, 3, kPgidNoFreelist, 8);
    img.SetMeta(1, 5, 3, kPgidNoFreelist, 8);
    img.Save(dir.File("x.db"));
    const std::string err = OpenError(dir.File("x.db"), NoFreelistSync());
    EXPECT_THAT(err, StartsWith("freepages: failed to get all reachable pages ("));
    EXPECT_THAT(err, HasSubstr(c.finding));
  }
}

TEST(DbOpenTest, ADeepDamagedChainEndsWithoutExhaustingTheStack) {
  TempDir dir;
  constexpr uint32_t kSmall = 1024;
  // One tree level per page, 40000 levels in all, so a walk that used a stack frame per level
  // would need a very deep call stack.
  constexpr size_t kDepth = 40000;
  // Pages 3 to 40002 form the chain and 40003 is the leaf at its end; with pages of 1024 bytes the
  // image stays near 41 MB.
  FileImage img(kSmall, kDepth + 4);
  for (size_t i = 3; i < kDepth + 3; ++i) img.SetBranch(i, {{"k", i + 1}});
  img.SetLeaf(kDepth + 3, {Entry("k", "v")});
  // Overwrites the last branch, page 40002, so that it points back to page 3. The repeat is found
  // only after all 40000 levels have been passed.
  img.SetBranch(kDepth + 2, {{"k", 3}});  // closes the chain into a cycle
  img.SetMeta(0, 4, 3, kPgidNoFreelist, kDepth + 4);
  img.SetMeta(1, 5, 3, kPgidNoFreelist, kDepth + 4);
  img.Save(dir.File("x.db"));
  Options o = NoFreelistSync();
  o.page_size = kSmall;
  EXPECT_THAT(OpenError(dir.File("x.db"), o), HasSubstr("page 3: multiple references"));
}

TEST(DbOpenTest, StoredFreeListMustNameFreeablePages) {
  // Page 1 is a meta page, page 7 lies beyond the mark of 6, and page 5 is listed twice, which
  // would let it be handed out twice.
  for (const Pgids& ids : {Pgids{1}, Pgids{3, 7}, Pgids{5, 5}}) {
    SCOPED_TRACE(testing::PrintToString(ids));
    TempDir dir;
    FileImage img(kPage, 6);
    img.SetLeaf(3, {});
    img.SetFreelist(2, ids);
    img.SetMeta(0, 2, 3, 2, 6);
    img.SetMeta(1, 3, 3, 2, 6);
    img.Save(dir.File("x.db"));
    auto db = DB::Open(dir.File("x.db"), 0600, nullptr);
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.error().message(), StartsWith("invalid freelist page: 2, holds page id"));
    EXPECT_TRUE(db.error().Is(ErrInvalid()));
  }
}

TEST(DbOpenTest, StoredFreeListPageOfTheWrongType) {
  TempDir dir;
  FileImage img = SoundImage();
  // The free list is said to be on page 3, which is the root leaf, so the page type gives the
  // mistake away.
  img.SetMeta(0, 2, 3, 3, 4);
  img.SetMeta(1, 3, 3, 3, 4);
  img.Save(dir.File("x.db"));
  auto db = DB::Open(dir.File("x.db"), 0600, nullptr);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "invalid freelist page: 3, page type is leaf");
  EXPECT_TRUE(db.error().Is(ErrInvalid()));
}

TEST(DbMmapSizeTest, Steps) {
  // Sizes on a step stay as they are and one byte more moves to the next step: 3 GiB + 1 gives 4
  // GiB. The last row would round up to 2^48 and is cut to the limit, 2^48 - 1.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 32768},
      {32768, 32768},
      {32769, 65536},
      {uint64_t{1} << 30, uint64_t{1} << 30},
      {(uint64_t{1} << 30) + 1, uint64_t{1} << 31},
      {3 * (uint64_t{1} << 30) + 1, uint64_t{1} << 32},
      {0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF},
  };
  for (const auto& [size, want] : cases) {
    auto got = MmapSize(size, kPage);
    ASSERT_TRUE(got.ok()) << size;
    EXPECT_EQ(*got, want) << size;
  }
  // 2^48 is one byte above the limit, so it is refused and not cut.
  auto too_large = MmapSize(0x1000000000000, kPage);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), ErrMmapTooLarge());
}

TEST(DbMmapTest, InitialMapSizeAndItsLimit) {
  TempDir dir;
  Options o = PageSize();
  // Doubling from 32768 passes 65536, which is still below 100000, and stops at 131072.
  o.initial_mmap_size = 100000;
  {
    auto db = MustOpen(dir.File("x.db"), o);
    EXPECT_EQ(DBTestPeer::MappedSize(*db), 131072u);
  }
  EXPECT_EQ(std::filesystem::file_size(dir.File("x.db")), 131072u);
  // The size is refused only when Open comes to map the file, so this also exercises the clean-up
  // of a half-finished open.
  o.initial_mmap_size = uint64_t{1} << 48;
  EXPECT_EQ(OpenError(dir.File("x.db"), o), "mmap too large");
  // Waits without a limit if the failed open kept its lock, so a leak shows as a hang.
  EXPECT_NE(MustOpen(dir.File("x.db")), nullptr);  // nothing left locked
}

TEST(DbMmapTest, ReadOnlyHandlesNeitherExtendNorReadPastTheFile) {
  TempDir dir;
  FileImage img = SoundImage();
  img.Save(dir.File("x.db"));
  Options ro = PageSize();
  ro.read_only = true;
  auto a = MustOpen(dir.File("x.db"), ro);
  auto b = MustOpen(dir.File("x.db"), ro);  // shared locks
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->IsReadOnly());
  // A writable open would have extended the file to 32768 bytes; here it keeps its 16384 while the
  // mapping is larger.
  EXPECT_EQ(std::filesystem::file_size(dir.File("x.db")), 4u * kPage);
  EXPECT_EQ(DBTestPeer::MappedSize(*a), 32768u);
  // Page 5 lies in the mapping but past the file: refused, not read.
  try {
    // Page 5 starts at byte 20480, behind the file's 16384 bytes. Touching mapped memory past the
    // end of the file raises SIGBUS, so the check has to come before the read.
    DBTestPeer::PageAt(*a, 5, 8);
    ADD_FAILURE() << "no fault";
  } catch (const common::Fault& f) {
    EXPECT_EQ(f.message(), "page 5: beyond the mapped file of 4 pages");
  }
  Options writer = PageSize();
  writer.timeout = std::chrono::milliseconds(200);
  // The two readers hold shared locks, which keep out the exclusive lock a writable handle needs.
  EXPECT_EQ(OpenError(dir.File("x.db"), writer), "timeout");

  ro.read_only = true;
  // A read-only open does not create a missing file.
  EXPECT_THAT(OpenError(dir.File("missing.db"), ro), HasSubstr("No such file or directory"));
}

TEST(DbLockTest, AnotherProcessTimesOut) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_NE(db, nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Expectations that fail in the child would not reach the parent's test result, so the child
    // reports through its exit code.
    Options o = PageSize();
    o.timeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    auto other = DB::Open(dir.File("x.db"), 0600, &o);
    const auto took = std::chrono::steady_clock::now() - start;
    if (other.ok() || !(other.error() == ErrTimeout())) _exit(1);
    // The bounds leave room for the 50 ms retry step and for slow scheduling, yet catch an open
    // that gives up at once or ignores the time-out.
    if (took < std::chrono::milliseconds(900) || took > std::chrono::seconds(3)) _exit(2);
    // _exit skips destructors and exit handlers, so the child neither closes its inherited copy of
    // the handle nor runs the rest of the test program.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not a timeout, 2: wrong duration";
}

TEST(DbLockTest, WithoutTimeOutASecondOpenWaitsForClose) {
  TempDir dir;
  auto first = MustOpen(dir.File("x.db"));
  // The second handle retries the lock on a clock of its own.
  util::FakeClock clock;
  Options o = PageSize();
  o.clock = &clock;
  // Written by the second thread and read here while that thread still runs, hence atomic.
  std::atomic<bool> opened{false};
  std::thread second([&] {
    auto db = MustOpen(dir.File("x.db"), o);
    opened = db != nullptr;
  });
  // Waiting between two attempts: the lock was taken when it tried.
  ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(first->Close().ok());
  // Must follow the Close: the fake clock wakes the waiter for one more attempt, and if the lock
  // were still held it would sleep again and the join would never return.
  clock.Advance(kLockRetryInterval);
  second.join();
  EXPECT_TRUE(opened.load());
}

TEST(DbCloseTest, CloseTwiceAndUseAfterClose) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_TRUE(db->Sync().ok());
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok());
  // The handle object outlives its file, so calls after Close must give errors and not touch the
  // unmapped memory.
  EXPECT_EQ(db->Sync().error(), ErrDatabaseNotOpen());
  EXPECT_EQ(db->Info().error().message(), "assertion failed: database file isn't correctly mapped");
  EXPECT_EQ(db->Path(), "");
}

TEST(DbCloseTest, CloseWaitsForReaders) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  DBTestPeer::ReadLock(*db);  // a read-only transaction on another thread
  std::atomic<bool> released{false};
  std::atomic<bool> closed_after_release{false};
  std::thread closer([&] {
    EXPECT_TRUE(db->Close().ok());
    // Read only after Close has returned, so a true value means that Close did not finish before
    // the reader was let go.
    closed_after_release = released.load();
  });
  // Close takes the meta lock, then waits for the readers while it holds it.
  ASSERT_TRUE(Eventually([&] { return DBTestPeer::MetaLockTaken(*db); }));
  // Close empties the path, so a path that is still set shows that the handle has not been torn
  // down.
  EXPECT_NE(db->Path(), "") << "closed under an open reader";
  // Set before the unlock; the other way round, Close could return and read the flag while it is
  // still false.
  released = true;
  DBTestPeer::ReadUnlock(*db);
  closer.join();
  EXPECT_TRUE(closed_after_release.load());
  EXPECT_EQ(db->Path(), "");
}

TEST(DbAllocateTest, AtTheMarkRemappingWhenNeeded) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  // The mark is the caller's own variable and Allocate advances it, so the handle's meta plays no
  // part in these steps.
  Pgid hwm = 4;
  auto one = DBTestPeer::Allocate(*db, 2, 1, &hwm);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->page().id(), 4u);
  EXPECT_EQ(one->page().overflow(), 0u);
  EXPECT_EQ(one->size(), kPage);
  EXPECT_EQ(hwm, 5u);
  EXPECT_EQ(DBTestPeer::MappedSize(*db), 32768u);

  // Pages 5..7 end where the mapping would have to be: it grows first.
  auto three = DBTestPeer::Allocate(*db, 2, 3, &hwm);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->page().id(), 5u);
  // Overflow counts the pages after the first, so a run of three has 2.
  EXPECT_EQ(three->page().overflow(), 2u);
  EXPECT_EQ(three->size(), 3 * kPage);
  EXPECT_EQ(hwm, 8u);
  // Pages 5 to 7 end at 8 * 4096 = 32768, the full size of the old mapping, so the next step of
  // 65536 is taken and the file is extended with it.
  EXPECT_EQ(DBTestPeer::MappedSize(*db), 65536u);
  EXPECT_EQ(std::filesystem::file_size(dir.File("x.db")), 65536u);

  // Free pages go first.
  DBTestPeer::Freelist(*db)->Init({2});
  // Page 2 comes from the free list, so the mark stays at 8.
  auto reused = DBTestPeer::Allocate(*db, 2, 1, &hwm);
  EXPECT_EQ(reused->page().id(), 2u);
  EXPECT_EQ(hwm, 8u);
}

TEST(DbAllocateTest, ARemapWaitsForOpenReaders) {
  MemEnv mem;
  FaultInjectionEnv env(&mem);
  std::atomic<bool> reader_open{false};
  std::atomic<int> maps_under_the_reader{0};
  // Counts mappings made while the reader is open. The flag is still false during Open, so the
  // first mapping is not counted.
  env.SetHook([&](const FileOpInfo& op) {
    if (op.op == FileOp::kMap && reader_open) ++maps_under_the_reader;
    return FaultDecision{};
  });
  Options o = PageSize();
  o.env = &env;
  auto db = MustOpen("/mem/x.db", o);
  ASSERT_NE(db, nullptr);
  DBTestPeer::ReadLock(*db);  // a read-only transaction on another thread
  reader_open = true;
  std::atomic<bool> allocating{false};
  std::atomic<bool> remapped_after_release{false};
  std::thread writer([&] {
    Pgid hwm = 4;
    allocating = true;
    // Eight pages from mark 4 end at 12 * 4096 = 49152, past the 32768 mapped bytes.
    auto run = DBTestPeer::Allocate(*db, 2, 8, &hwm);  // needs a larger mapping
    EXPECT_TRUE(run.ok());
    remapped_after_release = !reader_open.load();
  });
  // Shows only that the writer is about to allocate, not that it already waits, so the proof that
  // no remap happened under the reader is the hook's count.
  ASSERT_TRUE(Eventually([&] { return allocating.load(); }));
  EXPECT_EQ(DBTestPeer::MappedSize(*db), 32768u);
  // Cleared before the unlock, because the writer may remap as soon as the lock is free and the
  // hook would otherwise count that as a fault.
  reader_open = false;
  DBTestPeer::ReadUnlock(*db);
  writer.join();
  EXPECT_TRUE(remapped_after_release.load());
  EXPECT_EQ(maps_under_the_reader.load(), 0) << "the mapping was replaced under the reader";
  EXPECT_EQ(DBTestPeer::MappedSize(*db), 65536u);
}

TEST(DbGrowTest, FileLengthFollowsTheRule) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  // Already long enough.
  ASSERT_TRUE(DBTestPeer::Grow(*db, 5 * kPage).ok());
  EXPECT_EQ(std::filesystem::file_size(dir.File("x.db")), 32768u);
  // Small files grow to the mapping, never below the request.
  ASSERT_TRUE(DBTestPeer::Grow(*db, 40000).ok());
  // The mapping is still 32768 bytes, so the larger request decides, and it is taken as it is
  // without rounding to a page.
  EXPECT_EQ(std::filesystem::file_size(dir.File("x.db")), 40000u);
  // Past the allocation step they grow by it.
  db->set_alloc_size(8192);
  ASSERT_TRUE(DBTestPeer::Grow(*db, 50000).ok());
  // With the step lowered to 8192 the step is added to the request: 50000 + 8192 = 58192.
  EXPECT_EQ(std::filesystem::file_size(dir.File("x.db")), 50000u + 8192);
}

TEST(DbTextTest, HandleAndOptionTexts) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  EXPECT_EQ(db->String(), "DB<\"" + dir.File("x.db") + "\">");
  EXPECT_EQ(db->DebugString(), "dizez.DB{path:\"" + dir.File("x.db") + "\"}");
  EXPECT_EQ(OptionsString(nullptr), "{}");
  Options o;
  EXPECT_EQ(OptionsString(&o),
            "{Timeout: 0s, NoGrowSync: false, NoFreelistSync: false, PreLoadFreelist: false, "
            "FreelistType: array, ReadOnly: false, MmapFlags: 0, InitialMmapSize: 0, PageSize: 0, "
            "NoSync: false, OpenFile: 0x0, Mlock: false, Logger: 0x0}");
  o.timeout = std::chrono::seconds(60);
  o.mmap_flags = 0x20;
  EXPECT_THAT(OptionsString(&o), HasSubstr("Timeout: 1m0s"));
  // Flags are printed in hex without a prefix: 0x20 gives 20, where decimal would give 32.
  EXPECT_THAT(OptionsString(&o), HasSubstr("MmapFlags: 20"));
  EXPECT_EQ(FileModeString(0600), "-rw-------");
  EXPECT_EQ(FileModeString(0755), "-rwxr-xr-x");
}

TEST(DbLoggerTest, OpenLogsThroughTheGivenLogger) {
  TempDir dir;
  std::ostringstream out;
  // Declared before the handle so that it is destroyed after it, since the handle keeps using the
  // logger until it is closed.
  DefaultLogger logger(&out);
  Options o = PageSize();
  o.logger = &logger;
  auto db = MustOpen(dir.File("x.db"), o);
  EXPECT_EQ(&db->Logger(), &logger);
  EXPECT_EQ(&DB::LoggerOf(nullptr), &DiscardLogger());
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("INFO: Opening db file (" + dir.File("x.db") +
                              ") with mode -rw------- and with options: {Timeout: 0s"));
  EXPECT_THAT(text, HasSubstr("INFO: Opening dizez db (" + dir.File("x.db") + ") successfully"));
  EXPECT_THAT(text, Not(HasSubstr("DEBUG")));

  out.str("");
  // The first handle is still open and holds the lock, so this open has to fail, and the failure
  // must be logged as well as returned.
  o.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(OpenError(dir.File("x.db"), o), "timeout");
  EXPECT_THAT(out.str(), HasSubstr("ERROR: failed to lock db file (" + dir.File("x.db") +
                                   "), readonly: false, error: timeout"));
}

TEST(DbStatsTest, SubTakesFreeListFiguresFromThisRecord) {
  Stats a, b;
  a.tx_n = 10;
  a.open_tx_n = 3;
  a.free_page_n = 7;
  a.tx_stats.page_count = 5;
  b.tx_n = 4;
  b.free_page_n = 1;
  b.tx_stats.page_count = 2;
  // Counters subtract, 10 - 4 = 6 transactions and 5 - 2 = 3 pages, while the free-page figure
  // stays 7 and does not become 6.
  const Stats d = a.Sub(&b);
  EXPECT_EQ(d.tx_n, 6);
  EXPECT_EQ(d.open_tx_n, 0);
  EXPECT_EQ(d.free_page_n, 7);
  EXPECT_EQ(d.tx_stats.page_count, 3);
  // Without another record the result is a plain copy, so the open transactions keep their 3 and
  // are not reset to 0.
  EXPECT_EQ(a.Sub(nullptr).open_tx_n, 3);
}

}  // namespace
}  // namespace zovuduv::pagestore
