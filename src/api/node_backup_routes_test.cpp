// The node backup archive routes on a real server over a real manager and data folder: the
// archive's layout, the download name, every refusal of an import and what it leaves on disk,
// and the attacks an upload can try (foreign validators' wallets, zip bombs).
#include "api/node_backup_routes.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/node_backup_archive.h"
#include "api/test_client.h"
#include "api/test_server.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/test_wallets.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/file.h"
#include "util/format.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Multipart() and the Content-Type headers must both use this boundary, or the parser finds no
// part in the body.
constexpr char kBoundary[] = "zvBoundary42";
// The one answer for metadata that is absent, of another format, not an object, or not at the top
// level. RefusedUploadsChangeNothing checks these four cases against it.
constexpr std::string_view kBadFormat =
    "Ungueltige Backup-Datei: fehlende oder fehlerhafte Metadaten. Bitte eine mit 'Nodes "
    "exportieren' erstellte ZIP-Datei verwenden.";
// Leaves out exported_at and node_count, which a real export writes. The imports that succeed with
// it show that the route does not insist on them.
const std::string kMeta = R"({"format":"zovuduv-node-backup","export_version":1})";

// The time and date start at 0xFFFF, so an entry whose local header was never read cannot pass the
// export test's check for 0.
struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint16_t dos_time = 0xFFFF;
  uint16_t dos_date = 0xFFFF;
};

// Reads little-endian, so the bytes 34 12 give 0x1234. The casts to unsigned char keep a byte of
// 0x80 or more from being sign-extended into the other half. There is no bounds check: `at + 1`
// must lie inside `b`.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// The entries in their archive order, with the raw method, time and date of each local header.
std::vector<ZipEntry> ReadZip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. The source only borrows `bytes`, which must stay
  // alive until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // ZIP_CHECKCONS makes libzip apply its stricter consistency checks, so a sloppy export fails
  // here even if a lenient reader would open it.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    ZipEntry e;
    // The raw flag returns the name bytes as stored, without a guess at their encoding or a
    // conversion.
    e.name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    e.data.resize(st.size);
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything back and releases the source with it.
  zip_discard(za);
  // The local headers, walked from the start.
  size_t at = 0;
  // The walk assumes that the local headers follow one another without gaps, in the order of the
  // central directory, and that each holds its real compressed size. If any of this fails, the
  // next signature check misses. An entry with a 13-byte name, no extra field and 13 compressed
  // bytes moves `at` by 30 + 13 + 0 + 13 = 56.
  for (ZipEntry& e : out) {
    EXPECT_EQ(bytes.compare(at, 4, "PK\x03\x04"), 0) << e.name;
    e.method = U16(bytes, at + 8);
    e.dos_time = U16(bytes, at + 10);
    e.dos_date = U16(bytes, at + 12);
    // The upper half is widened to uint32_t before the shift, so a high bit in it cannot land in
    // the sign bit of an int.
    const uint32_t csize = U16(bytes, at + 18) | uint32_t{U16(bytes, at + 20)} << 16;
    at += 30 + U16(bytes, at + 26) + U16(bytes, at + 28) + csize;
  }
  return out;
}

// Low byte first, as ZIP wants it. Bits above the lower 16 are dropped silently, so callers must
// pass values that fit.
void Put16(std::string& b, uint32_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0x04034b50 becomes the bytes 50 4B 03 04, the "PK\x03\x04" that ReadZip looks
// for.
void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// What a local and a central header have in common. `offset` is where the entry's local header
// starts and is written to the central header only.
struct RawEntry {
  std::string name;
  uint16_t method;
  uint32_t crc, csize, usize, offset;
};
// Both header kinds share one run of fields. The central one has two more bytes after the
// signature and 14 more after the extra length, so the fixed part is 30 bytes for a local header
// and 46 for a central one. The order of the Put calls is the file format, so none may move.
void Header(std::string& b, const RawEntry& e, bool central) {
  Put32(b, central ? 0x02014b50 : 0x04034b50);
  if (central) Put16(b, 20);
  Put16(b, 20);
  Put16(b, 0);  // flags
  Put16(b, e.method);
  Put32(b, 0);  // time, date
  Put32(b, e.crc);
  Put32(b, e.csize);
  Put32(b, e.usize);
  Put16(b, static_cast<uint32_t>(e.name.size()));
  Put16(b, 0);  // extra
  if (central) {
    Put16(b, 0);  // comment
    Put16(b, 0);  // disk
    Put16(b, 0);  // internal attributes
    Put32(b, 0);  // external attributes
    Put32(b, e.offset);
  }
  // The name follows the fixed part directly in both kinds. After a local header the caller must
  // append the entry's data next.
  b += e.name;
}

// Appends the central directory and its end record, so it must run last, when all local entries
// are in `zip`. Readers find the entries through the offsets written here.
void EndOfCentralDirectory(std::string& zip, const std::vector<RawEntry>& central) {
  const size_t cd_at = zip.size();
  for (const RawEntry& e : central) Header(zip, e, true);
  // Measured before the end record is appended, because the size covers the central headers alone.
  const size_t cd_size = zip.size() - cd_at;
  Put32(zip, 0x06054b50);
  Put32(zip, 0);
  // The count is written twice: entries on this disk and entries in total, which are the same in a
  // single-file archive.
  Put16(zip, static_cast<uint32_t>(central.size()));
  Put16(zip, static_cast<uint32_t>(central.size()));
  Put32(zip, static_cast<uint32_t>(cd_size));
  Put32(zip, static_cast<uint32_t>(cd_at));
  Put16(zip, 0);
}

uint32_t Crc(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A ZIP archive of `entries`, stored, in this order; repeated names and any paths allowed.
std::string MakeZip(const Entries& entries) {
  std::string zip;
  std::vector<RawEntry> central;
  for (const auto& [name, data] : entries) {
    const auto n = static_cast<uint32_t>(data.size());
    // The offset is the archive's size before the header is appended, so the push must come before
    // Header(). Method 0 stores the data as it is, which is why both sizes are `n`. With a 13-byte
    // name and 2 data bytes in the first entry, the second one starts at 30 + 13 + 2 = 45.
    central.push_back({name, 0, Crc(data), n, n, static_cast<uint32_t>(zip.size())});
    Header(zip, central.back(), false);
    zip += data;
  }
  EndOfCentralDirectory(zip, central);
  return zip;
}

// A hand-made archive whose every central entry, one per name, points at the same deflated run
// of `size` zero bytes: a few KiB that inflate to size * names.size(). With `meta` a stored
// metadata entry comes first, so the archive passes the format check.
std::string BombZip(const std::vector<std::string>& names, size_t size, bool meta) {
  // `names` must not be empty, because the single local header is taken from the first of them,
  // and `size` must be above 0, or the loop never runs and no deflate stream is made.
  z_stream z{};
  // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
  // the form ZIP entries hold.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One block of zeros is fed in again and again, so the full uncompressed size is never in memory
  // here.
  const std::string zeros(1 << 20, '\0');
  std::string deflated;
  char out[1 << 16];
  uLong crc = crc32(0, nullptr, 0);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
    // zlib declares its input pointer as non-const but only reads through it. Each round starts
    // again at the front of the same block.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    // Only the last block ends the stream: for 40 MiB, 39 blocks go in with Z_NO_FLUSH and the
    // 40th with Z_FINISH.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // Repeats while input is left or the output buffer came back full, as more may be pending.
    // After Z_FINISH it goes on until zlib reports the end of the stream, or the archive would
    // hold a cut-off one.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
      deflated.append(out, sizeof out - z.avail_out);
    } while (z.avail_in > 0 || z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  std::string zip;
  std::vector<RawEntry> central;
  if (meta) {
    const auto n = static_cast<uint32_t>(kMeta.size());
    central.push_back({"_backup_meta.json", 0, Crc(kMeta), n, n, 0});
    Header(zip, central.back(), false);
    zip += kMeta;
  }
  // The place of the one real entry. Every name gets this same offset, checksum and size in the
  // central directory, so a reader that follows the directory inflates the same bytes once per
  // name.
  const auto at = static_cast<uint32_t>(zip.size());
  for (const std::string& n : names) {
    central.push_back({n, 8, static_cast<uint32_t>(crc), static_cast<uint32_t>(deflated.size()),
                       static_cast<uint32_t>(size), at});
  }
  // With metadata, index 0 is the metadata entry and the first bomb name is at index 1. The other
  // names have no local header of their own.
  Header(zip, central[meta ? 1 : 0], false);
  zip += deflated;
  EndOfCentralDirectory(zip, central);
  return zip;
}

// The file part comes after a preamble and an unrelated "note" field, so the parser must skip both
// to find it. Passing another field name builds a well-formed upload that lacks the expected file.
std::string Multipart(const std::string& field, const std::string& content) {
  return util::Format(
      "preamble\r\n--%s\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhallo\r\n"
      "--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"nodes.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n%s\r\n--%s--\r\n",
      kBoundary, kBoundary, field, content, kBoundary);
}

// The same index gives the same address, which lets a test put the wallet of a validator it
// registered earlier into an archive.
std::string WalletJson(size_t i) {
  return util::Format(R"({"address":"%s","public_key":"x"})",
                      core::testing::TestWallet(i).address());
}

// Every file below `dir` with its bytes and mode, for "left as it was" checks.
// A running node's own folder `skip` is left out: the node writes there itself.
std::map<std::string, std::pair<std::string, unsigned>> Snapshot(const std::string& dir,
                                                                 const std::string& skip = "") {
  // Folders are recorded too, with empty data, so a refused import that leaves just an empty
  // folder behind still changes the result.
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // The added slash limits the match to the folder itself: with skip "local",
    // "local/wallet.json" is left out but "local2/wallet.json" is kept.
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    std::string data;
    if (e.is_regular_file()) data = util::ReadFile(e.path().string()).value_or("");
    // Keeps the permission bits and drops the file type bits, so the tests can compare with plain
    // values such as 0600.
    out[rel] = {data, st.st_mode & 0777};
  }
  return out;
}

// The peak of the whole process so far, which never falls. A buffer that was freed again before
// the second reading therefore still shows in the difference.
long MaxRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Requests go through a real server that works on the fixture's manager, so a test can prepare
// files, change the manager and look at the disk directly between requests.
class NodeBackupRoutesTest : public node::testing::ChainManagerTest {
 protected:
  // Starts the server on first use and then returns the same one, so a test can fill the data
  // folder before anything runs.
  TestServer& Server() {
    if (!server_) {
      ServerOptions o = testing::FastOptions();
      // The server gets a plain pointer, so the manager must outlive it.
      o.node_manager = &mgr();
      // Room for an upload of 50 MiB, also on a slow (sanitizer) build.
      o.body_timeout = std::chrono::seconds(30);
      server_ = std::make_unique<TestServer>(std::move(o));
      EXPECT_TRUE(server_->listen.ok());
    }
    return *server_;
  }
  // Asks the manager on each call, so the result follows a set_data_dir() made in the middle of a
  // test.
  std::string Dir() { return mgr().data_dir(); }
  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(Dir() + "/" + rel).parent_path());
    // ASSERT in a helper leaves only the helper: the test is marked as failed but goes on after
    // this call.
    ASSERT_TRUE(util::WriteFileAtomic(Dir() + "/" + rel, data).ok());
  }
  Reply Export() { return testing::Fetch(Server().port(), "GET", "/api/nodes/export-all", kKey); }
  // Only the multipart field name can vary here. Tests that need another Content-Type or a broken
  // body call Fetch themselves.
  Reply Import(const std::string& zip, const std::string& field = "backup") {
    testing::Headers h = kKey;
    h.emplace_back("Content-Type", util::Format("multipart/form-data; boundary=%s", kBoundary));
    return testing::Fetch(Server().port(), "POST", "/api/nodes/import-backup", h,
                          Multipart(field, zip));
  }
  // Text that does not parse or is no object yields an empty object, so a later at() on it throws
  // instead of reading a wrong value.
  static json::object Obj(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return v.is_object() ? v.get_object() : json::object{};
  }
  // The complete error body with its closing newline, so the tests compare whole answers and not
  // fragments.
  static std::string Err(std::string_view text) { return util::Format("{\"error\":%q}\n", text); }

  // A member of the derived class, so it is destroyed before the members of the base class.
  std::unique_ptr<TestServer> server_;
};

TEST_F(NodeBackupRoutesTest, ExportListsNodeFoldersInByteOrderThenMasterThenMetadata) {
  // "b" is written before "a", so the order expected below cannot come from the order of creation.
  for (const char* folder : {"b", "a"}) {
    Write(std::string(folder) + "/wallet.json", std::string("wallet of ") + folder);
    Write(std::string(folder) + "/node.json", std::string("node of ") + folder);
    Write(std::string(folder) + "/p2p_identity.key", std::string("key of ") + folder);
  }
  // One of the three node files is enough to make a folder a node: "c" is exported and counted,
  // while "d" has none of them and is left out.
  Write("c/p2p_identity.key", "only a key");
  Write("d/notes.txt", "no node file");
  // These folder names are reserved. They are skipped even though they hold a wallet.json.
  for (const char* reserved : {"logs", "updates", "wallet_backups", "backups"}) {
    Write(std::string(reserved) + "/wallet.json", "not a node");
  }
  Write("wallet.json", "a plain file of the data folder");
  Write("master.json", "the master record");

  const Reply r = Export();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  const std::vector<ZipEntry> entries = ReadZip(r.body);
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.dos_time, 0) << e.name;
    EXPECT_EQ(e.dos_date, 0) << e.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"a/wallet.json", "a/node.json", "a/p2p_identity.key",
                                      "b/wallet.json", "b/node.json", "b/p2p_identity.key",
                                      "c/p2p_identity.key", "master.json", "_backup_meta.json"}));
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[3].data, "wallet of b");
  EXPECT_EQ(entries[6].data, "only a key");
  EXPECT_EQ(entries[7].data, "the master record");

  // The metadata: its keys in order, two-space indented, no line end at the end.
  const std::string& meta = entries.back().data;
  const json::object m = Obj(meta);
  const std::string at(m.at("exported_at").as_string());
  // The time is taken from the metadata itself, so everything around it can be compared exactly.
  // The count of 3 stands for a, b and c; master.json is not a node.
  EXPECT_EQ(meta, util::Format("{\n  \"export_version\": 1,\n  \"exported_at\": \"%s\",\n"
                               "  \"format\": \"zovuduv-node-backup\",\n  \"node_count\": 3\n}",
                               at));
  util::Result<util::TimeWithOffset> t = util::ParseRFC3339(at);
  ASSERT_TRUE(t.ok()) << at;
  EXPECT_EQ(t->nanos, 0);
  // The offset must be the one valid at the exported moment, which matters where it changes with
  // daylight saving time.
  EXPECT_EQ(t->offset_seconds, util::LocalOffsetSeconds(t->unix_seconds));
  // The file name's date is the first ten characters of exported_at, so both show the same local
  // day even when the export runs close to midnight.
  EXPECT_EQ(r.Header("Content-Disposition"),
            util::Format("attachment; filename=\"zovuduv-nodes-backup_%s.zip\"", at.substr(0, 10)));
  EXPECT_EQ(CountLinesOf("API", util::Format("Node-Export: 3 Nodes als ZIP exportiert (%d bytes)",
                                             r.body.size())),
            1);
}

TEST_F(NodeBackupRoutesTest, ExportRefusals) {
  for (const char* reserved : {"logs", "updates", "wallet_backups", "backups"}) {
    Write(std::string(reserved) + "/wallet.json", "not a node");
  }
  // The reserved folders do not count as nodes, so the data folder is treated as empty.
  Reply r = Export();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Err("Keine Nodes zum Exportieren gefunden"));
  r = testing::Fetch(Server().port(), "PUT", "/api/nodes/export-all", kKey);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "GET oder POST erforderlich\n");
  // POST passes the method check and reaches the search for nodes, hence 404 and not 405.
  EXPECT_EQ(testing::Fetch(Server().port(), "POST", "/api/nodes/export-all", kKey).status, 404);
  r = testing::Fetch(Server().port(), "GET", "/api/nodes/import-backup", kKey);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST erforderlich\n");
  // Without a session the gate refuses both archive routes.
  EXPECT_EQ(testing::Fetch(Server().port(), "GET", "/api/nodes/export-all").status, 401);
  EXPECT_EQ(testing::Fetch(Server().port(), "POST", "/api/nodes/import-backup").status, 401);
  // A data folder that cannot be listed.
  mgr().set_data_dir(Dir() + "/missing");
  // The running server picks up the new folder, so the path is not fixed at its start. An
  // unreadable folder is told apart from one without nodes, which gave 404.
  r = Export();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err("Datenverzeichnis nicht lesbar"));
}

TEST(NodeBackupNameTest, SegmentAndFileName) {
  // Blanks inside the name become underscores, while slashes, dots and bytes that are no valid
  // UTF-8 vanish. Dashes and underscores go at both ends. In " Mein Büro / Node 1 " the slash
  // disappears between two blanks, which leaves the double underscore. The literal "a\xff" "b" is
  // split because \xffb would be read as one escape.
  const struct {
    std::string name;
    std::string segment;
  } kCases[] = {
      {" Mein Büro / Node 1 ", "Mein_Büro__Node_1"},
      {"./-/..//-", ""},
      {"", ""},
      {"\t Жёлтый-узел_7 \n", "Жёлтый-узел_7"},
      {"__Seed.Berlin--", "SeedBerlin"},
      {"名前 ١٢٣", "名前_١٢٣"},
      {"a\xff"
       "b",
       "ab"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // The cut never ends inside a character: 1 + 2 * 31 bytes, not 64.
      {"a" +
           [] {
             std::string s;
             // Gives 1 + 2 * 40 = 81 bytes, well over the limit of 64.
             for (int i = 0; i < 40; ++i) s += "ü";
             return s;
           }(),
       "a" +
           [] {
             std::string s;
             for (int i = 0; i < 31; ++i) s += "ü";
             return s;
           }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeBackupFilenameSegment(c.name), c.segment);
  }
  // The dash belongs to the prefix: an empty segment leaves the plain name without a leading dash.
  EXPECT_EQ(NodeBackupExportFilename("Mein_Büro__Node_1", "2026-03-04"),
            "Mein_Büro__Node_1-zovuduv-nodes-backup_2026-03-04.zip");
  EXPECT_EQ(NodeBackupExportFilename("", "2026-03-04"), "zovuduv-nodes-backup_2026-03-04.zip");
  // 1772582400 is midnight UTC at the start of 2026-03-04. One second earlier it is still the 3rd
  // at offset 0, but with an offset of 3600 seconds the local time is 00:59:59 on the 4th.
  EXPECT_EQ(LocalDateText({1772582400 - 1, 0, 0}), "2026-03-03");
  EXPECT_EQ(LocalDateText({1772582400 - 1, 0, 3600}), "2026-03-04");
}

TEST_F(NodeBackupRoutesTest, DownloadNameCarriesTheDashboardName) {
  Write("a/wallet.json", "w");
  struct Case {
    std::string manager_name;
    std::string prefix;
  };
  // The second name is not empty but loses all its characters, so the download has no prefix. In
  // the third the quotes are dropped, which keeps the quoted file name in the header intact.
  const std::vector<Case> cases = {
      {" Mein Büro / Node 1 ", "Mein_Büro__Node_1-"},
      {" ./-/.. ", ""},
      {"Büro \"7\"", "Büro_7-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager_name);
    mgr().set_dashboard_name(c.manager_name);
    const Reply r = Export();
    ASSERT_EQ(r.status, 200);
    // The date is read from the archive just fetched, so the test holds even if midnight passes
    // between two requests.
    const std::string at(Obj(ReadZip(r.body).back().data).at("exported_at").as_string());
    EXPECT_EQ(r.Header("Content-Disposition"),
              util::Format("attachment; filename=\"%szovuduv-nodes-backup_%s.zip\"", c.prefix,
                           at.substr(0, 10)));
  }
  // Without a manager name the session record's is taken.
  mgr().set_dashboard_name("");
  ASSERT_TRUE(Server().server->sessions().Rename("  Zweites Büro ").ok());
  // The outer blanks are gone from the name but the inner one stays; only the file name turns it
  // into an underscore.
  EXPECT_EQ(DashboardNameForExport(&mgr(), &Server().server->sessions()), "Zweites Büro");
  EXPECT_NE(Export().Header("Content-Disposition").find("\"Zweites_Büro-zovuduv-nodes-backup_"),
            std::string::npos);
}

TEST(MultipartTest, FindsTheFieldOrSaysWhy) {
  // The boundary is quoted here and unquoted in the route tests, so both spellings are covered.
  const std::string type = util::Format("multipart/form-data; boundary=\"%s\"", kBoundary);
  // The field is a view into the body.
  const std::string body = Multipart("backup", "PK\r\nbytes\r\n--");
  auto file = MultipartFormFile(type, body, "backup");
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ(**file, "PK\r\nbytes\r\n--");
  // A missing field is a successful result without a value, not an error. The body is a temporary
  // that is gone after this line, so only has_value() may be asked.
  file = MultipartFormFile(type, Multipart("other", "x"), "backup");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->has_value());

  // The cut at 120 bytes falls inside the file part's Content-Disposition line: the preamble, the
  // "note" part and the second delimiter take 96 bytes, and 24 bytes of that line follow.
  const struct {
    std::string type;
    std::string body;
    std::string error;
  } kErrors[] = {
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {type, "", "multipart: NextPart: EOF"},
      {type, Multipart("backup", "x").substr(0, 120), "multipart: NextPart: EOF"},
  };
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.type + " " + c.body);
    auto r = MultipartFormFile(c.type, c.body, "backup");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(NodeBackupRoutesTest, RefusedUploadsChangeNothing) {
  Write("keep/wallet.json", "w");
  const auto before = Snapshot(Dir());
  // Would be a complete backup but for the metadata, so in the cases built on it the metadata is
  // the only reason for the refusal.
  const Entries complete = {{"n1/wallet.json", WalletJson(1)},
                            {"n1/node.json", "{}"},
                            {"n1/p2p_identity.key", "k"},
                            {"master.json", "m"}};
  Entries other_format = complete;
  other_format.emplace_back("_backup_meta.json", R"({"format":"other-backup"})");
  Entries not_an_object = complete;
  not_an_object.emplace_back("_backup_meta.json", R"(["zovuduv-node-backup"])");
  // The metadata is valid but lies in a subfolder, where it must not count.
  Entries nested_meta = complete;
  nested_meta.emplace_back("x/_backup_meta.json", kMeta);
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string error;
  };
  const std::string multipart = util::Format("multipart/form-data; boundary=%s", kBoundary);
  // Ordered by how far the upload gets: the form, the field, the ZIP container, then the metadata.
  // Each case passes the checks before its own.
  const std::vector<Case> cases = {
      {"not a form", "application/json", "{}",
       "Upload-Fehler: request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "x",
       "Upload-Fehler: no multipart boundary param in Content-Type"},
      {"no backup field", multipart, Multipart("datei", MakeZip(complete)),
       "Kein 'backup' Feld im Upload gefunden"},
      {"not a zip", multipart, Multipart("backup", "PK no zip at all"),
       "Ungueltige ZIP-Datei: Not a zip archive"},
      {"no metadata", multipart, Multipart("backup", MakeZip(complete)), std::string(kBadFormat)},
      {"other format", multipart, Multipart("backup", MakeZip(other_format)),
       std::string(kBadFormat)},
      {"metadata no object", multipart, Multipart("backup", MakeZip(not_an_object)),
       std::string(kBadFormat)},
      {"metadata not at the top", multipart, Multipart("backup", MakeZip(nested_meta)),
       std::string(kBadFormat)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers h = kKey;
    h.emplace_back("Content-Type", c.content_type);
    const Reply r = testing::Fetch(Server().port(), "POST", "/api/nodes/import-backup", h, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Err(c.error));
  }
  // Compared once after all cases. A file left behind by any of them would still be there.
  EXPECT_EQ(Snapshot(Dir()), before);
}

TEST_F(NodeBackupRoutesTest, AnUploadOverFiftyMiBIsAnUploadError) {
  Server();
  testing::Client c("127.0.0.1", Server().port());
  // Sends the headers alone. The declared length, one byte over the limit, is enough for the
  // refusal, so no body has to follow.
  ASSERT_TRUE(c.WriteRaw(
      util::Format("POST /api/nodes/import-backup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: %s\r\n"
                   "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n",
                   testing::kTestAPIKey, kBoundary, kNodeBackupUploadLimit + 1)));
  const Reply r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err("Upload-Fehler: http: request body too large"));
  // At the limit the upload is read and judged on its content.
  const std::string body = Multipart("backup", "x");
  testing::Headers h = kKey;
  h.emplace_back("Content-Type", util::Format("multipart/form-data; boundary=%s", kBoundary));
  // Spaces after the closing delimiter fill the body to exactly the limit, and the parser ignores
  // them. The answer is then about the content "x", which shows that the limit itself is still
  // allowed.
  const Reply at_limit =
      testing::Fetch(Server().port(), "POST", "/api/nodes/import-backup", h,
                     body + std::string(kNodeBackupUploadLimit - body.size(), ' '));
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_NE(at_limit.body.find("Ungueltige ZIP-Datei: "), std::string::npos) << at_limit.body;
}

TEST_F(NodeBackupRoutesTest, ImportWritesNewFoldersOnlyAndStartsNone) {
  Write("exists/node.json", "old node");
  Write("master.json", "old master");
  // Four folders qualify: n1 to n4. A wallet that is no JSON or has no address does not stop its
  // folder. A folder without a wallet, a deeper path, "..", "." and a reserved name are passed
  // over without an error and do not appear among the skipped ones.
  const Entries entries = {
      {"exists/wallet.json", WalletJson(1)},
      {"exists/node.json", "new node"},
      {"n1/wallet.json", WalletJson(2)},
      {"n1/node.json", "node 1"},
      {"n1/p2p_identity.key", "key 1"},
      {"n1/wallet.json", WalletJson(3)},  // a later duplicate replaces the earlier one
      {"n2/wallet.json", WalletJson(4)},
      {"n3/wallet.json", "no json: passes the check"},
      {"n4/wallet.json", R"({"name":"no address"})"},
      {"keyonly/p2p_identity.key", "a folder without a wallet"},
      {"deep/sub/wallet.json", WalletJson(5)},
      {"../wallet.json", WalletJson(6)},
      {"./wallet.json", WalletJson(6)},
      {"logs/wallet.json", WalletJson(6)},
      {"n2/other.txt", "not a node file"},
      {"wallet.json", "top level"},
      {"master.json", "new master"},
      {"_backup_meta.json", kMeta},
  };
  const Reply r = Import(MakeZip(entries));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"message\":\"4 Node(s) importiert, 1 uebersprungen (bereits vorhanden)\","
            "\"restored\":[\"n1\",\"n2\",\"n3\",\"n4\"],\"skipped\":[\"exists\"],"
            "\"success\":true}\n");
  // The import writes files only; the manager has no new node afterwards.
  EXPECT_EQ(mgr().NodeCount(), 0);
  EXPECT_EQ(util::ReadFile(Dir() + "/exists/node.json").value_or(""), "old node");
  // An existing folder is skipped as a whole. Its missing wallet.json is not filled in from the
  // archive, which would mix two nodes.
  EXPECT_FALSE(util::FileExists(Dir() + "/exists/wallet.json"));
  EXPECT_EQ(util::ReadFile(Dir() + "/master.json").value_or(""), "old master");
  EXPECT_EQ(util::ReadFile(Dir() + "/n1/wallet.json").value_or(""), WalletJson(3));
  EXPECT_EQ(util::ReadFile(Dir() + "/n1/p2p_identity.key").value_or(""), "key 1");
  EXPECT_FALSE(util::FileExists(Dir() + "/n2/other.txt"));
  for (const char* absent : {"keyonly", "deep", "logs", "wallet.json"}) {
    EXPECT_FALSE(fs::exists(Dir() + "/" + absent)) << absent;
  }
  // This is where "../wallet.json" would have ended up.
  EXPECT_FALSE(fs::exists(fs::path(Dir()).parent_path() / "wallet.json"));
  // Four entries of the archive name n1, but the repeated wallet counts once, which leaves three
  // files.
  EXPECT_EQ(CountLinesOf("API", "Node-Import: n1 wiederhergestellt (3 Dateien)"), 1);
  // The existing master record was kept, so there is no line about restoring it.
  EXPECT_EQ(CountLinesOf("API", "Node-Import: master.json wiederhergestellt"), 0);
}

TEST_F(NodeBackupRoutesTest, ExportThenImportIntoAnEmptyDataFolderGivesTheSameFiles) {
  for (const char* folder : {"alpha", "beta"}) {
    Write(std::string(folder) + "/wallet.json", WalletJson(folder[0] == 'a' ? 1 : 2));
    Write(std::string(folder) + "/node.json", std::string("{\"name\":\"") + folder + "\"}");
    // The length is given because the third byte is a NUL, which would end the string early. The
    // round trip must carry such bytes unchanged.
    Write(std::string(folder) + "/p2p_identity.key", std::string("\x01\x02\x00\xff", 4));
  }
  Write("master.json", "{\"salt\":\"s\"}");
  const auto exported = Snapshot(Dir());
  const Reply archive = Export();
  ASSERT_EQ(archive.status, 200);

  testsupport::TempDir fresh("backup-import");
  // From here on the same server imports into an empty folder, so nothing can be skipped.
  mgr().set_data_dir(fresh.path());
  const Reply r = Import(archive.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Obj(r.body).at("message"), "2 Node(s) importiert, 0 uebersprungen (bereits vorhanden)");
  auto imported = Snapshot(fresh.path());
  for (const char* rel : {"alpha", "beta"}) {
    // The folders are created for their owner alone.
    EXPECT_EQ(imported[rel].second, 0700u) << rel;
  }
  for (const auto& [rel, file] : exported) {
    if (fs::is_directory(fresh.path() + "/" + rel)) continue;
    SCOPED_TRACE(rel);
    // operator[] inserts an empty record for a file that was not imported, so a missing file fails
    // the check of its mode even if its data was empty.
    EXPECT_EQ(imported[rel].first, file.first);
    EXPECT_EQ(imported[rel].second, 0600u);
  }
  EXPECT_EQ(CountLinesOf("API", "Node-Import: master.json wiederhergestellt"), 1);
}

TEST_F(NodeBackupRoutesTest, ThreeRunningNodesRefuseEveryImport) {
  // Brings the manager to its maximum of three nodes.
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  ASSERT_NE(Create("b", "peer", 1), nullptr);
  ASSERT_NE(Create("c", "peer", 2), nullptr);
  const std::string wallet = util::ReadFile(Dir() + "/a/wallet.json").value_or("");
  // Also one whose folders all exist already.
  const Reply r = Import(MakeZip(
      {{"a/wallet.json", WalletJson(0)}, {"master.json", "m"}, {"_backup_meta.json", kMeta}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("Import nicht moeglich: Maximum von 3 Nodes bereits erreicht (3 "
                        "vorhanden). Bitte entferne zuerst einen Node bevor du importierst."));
  EXPECT_EQ(util::ReadFile(Dir() + "/a/wallet.json").value_or(""), wallet);
  // The refusal covers the master record too, although none exists yet and it would take up no
  // node slot.
  EXPECT_FALSE(util::FileExists(Dir() + "/master.json"));
}

// A wallet that a validator of the network already uses, by the engine's validator table or by
// the preferred chain's registry, is refused before anything is written, also the master
// record the archive brings.
TEST_F(NodeBackupRoutesTest, AWalletOfAKnownValidatorIsRefusedAndNothingWritten) {
  // The indexes 7 and 9 come back as `wallet` in the cases below, so the archive carries exactly
  // these addresses.
  const std::string in_table = core::testing::TestWallet(7).address();
  const std::string on_chain = core::testing::TestWallet(9).address();
  mgr().engine().RegisterValidator("fremd", in_table, false, true,
                                   consensus::AddressProof::kProven);
  // The on-chain case needs a node whose chain holds the registry.
  node::NodePtr local = Create("local", "peer", 0);
  ASSERT_NE(local, nullptr);
  {
    core::PeerRegistryEntry e;
    e.validator_address = on_chain;
    e.node_name = "far";
    e.multiaddr = "/ip4/198.18.0.9/tcp/4001";
    e.peer_id = "peer-far";
    e.active = true;
    // The ledger may be changed only under the chain's writer lock, because the node is running.
    // The enclosing block releases it before the server handles an import.
    util::WriterLock l(&local->chain()->mu());
    ASSERT_TRUE(local->chain()->LedgerLocked().peer_registry.Register(e).ok());
  }
  Write("other/notes.txt", "x");
  const auto before = Snapshot(Dir(), "local");
  const struct {
    std::string name;
    size_t wallet;
    std::string refusal;
  } kCases[] = {
      {"validator table", 7,
       util::Format("Import abgelehnt: Wallet-Adresse %s... (Node taken) ist bereits als aktiver "
                    "Validator 'fremd' im Netzwerk registriert. Ein Backup kann nicht auf "
                    "mehreren Maschinen gleichzeitig verwendet werden.",
                    in_table.substr(0, 12))},
      {"on-chain registry", 9,
       util::Format("Import abgelehnt: Wallet-Adresse %s... (Node taken) ist on-chain als aktiver "
                    "Validator registriert. Ein Backup kann nicht auf mehreren Maschinen "
                    "gleichzeitig verwendet werden.",
                    on_chain.substr(0, 12))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The acceptable entries come before the refused wallet on purpose: an import that wrote while
    // it was still checking would leave master.json and "free" behind.
    const Reply r = Import(MakeZip({{"master.json", "foreign master"},
                                    {"free/wallet.json", WalletJson(8)},
                                    {"taken/wallet.json", WalletJson(c.wallet)},
                                    {"taken/node.json", "{}"},
                                    {"_backup_meta.json", kMeta}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, Err(c.refusal));
    EXPECT_EQ(Snapshot(Dir(), "local"), before);
    EXPECT_FALSE(util::FileExists(Dir() + "/master.json"));
  }
}

// A small upload that inflates to a gigabyte is refused at the first entry over its cap, with
// the memory it takes bounded by the cap; so is one whose entries together pass 50 MiB, and a
// metadata entry that is a bomb itself.
TEST_F(NodeBackupRoutesTest, ZipBombsAreRefusedAndNothingWritten) {
  // Started before the snapshot and the first memory reading, so neither includes what the start
  // itself adds.
  Server();
  const auto before = Snapshot(Dir());
  std::vector<std::string> letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.push_back(std::string(1, c) + "/wallet.json");
  std::vector<std::string> many;
  // The entries keep this order in the archive, so n49 is the 50th.
  for (int i = 0; i < 60; ++i) many.push_back(util::Format("n%02d/wallet.json", i));
  struct Case {
    std::string name;
    std::string zip;
    std::string too_large;
  };
  // In the second case each entry is exactly at its cap and passes alone. After n48 the sum is 49
  // MiB plus the metadata, and n49 takes it just past 50 MiB. In the last case no stored metadata
  // is added, so the bomb takes its place.
  const std::vector<Case> cases = {
      {"1 GiB in 26 entries of 40 MiB", BombZip(letters, size_t{40} << 20, true), "a/wallet.json"},
      // The metadata entry counts too: the 50th node entry passes the sum.
      {"60 entries at the cap of 1 MiB, over 50 MiB together",
       BombZip(many, kNodeBackupEntryLimit, true), "n49/wallet.json"},
      {"the metadata entry is the bomb", BombZip({"_backup_meta.json"}, size_t{64} << 20, false),
       "_backup_meta.json"},
  };
  // Proves that the upload itself is small, so its size alone could not give it away.
  EXPECT_LT(cases[0].zip.size(), 48u * 1024);
  // Read after the archives are built, so the memory used for making them is already part of the
  // peak.
  const long rss_before = MaxRssKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Import(c.zip);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              Err(util::Format("Ungueltige Backup-Datei: Eintrag %s zu gross", c.too_large)));
  }
  // What the reader holds stays within the caps (the server runs in this process).
  EXPECT_LT(MaxRssKiB() - rss_before, 160 * 1024);
  EXPECT_EQ(Snapshot(Dir()), before);
  // Below the caps the same kind of archive imports.
  const Reply fine = Import(BombZip({"small/wallet.json"}, 4096, true));
  EXPECT_EQ(fine.status, 200) << fine.body;
}

TEST_F(NodeBackupRoutesTest, ExportStatusNeedsTheSession) {
  Server();
  Reply r = testing::Fetch(Server().port(), "GET", "/api/nodes/export-status");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"Nicht authentifiziert","code":"auth_required"})"
                    "\n");
  // The status route also answers POST, and an empty data folder gives 200 with exportable false,
  // not the 404 of the export itself.
  r = testing::Fetch(Server().port(), "POST", "/api/nodes/export-status", kKey);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"description\":\"Exportiert alle Nodes inkl. Wallets, Keys und Konfiguration als "
            "ZIP-Datei\",\"exportable\":false,\"has_master\":false,\"node_count\":0}\n");
  ASSERT_NE(Create("a"), nullptr);
  Write("master.json", "m");
  // Here the session cookie takes the place of the API key, so both ways of signing in are
  // covered.
  r = testing::Fetch(Server().port(), "GET", "/api/nodes/export-status",
                     {{"Cookie", std::string(kSessionCookie) + "=" + Server().token}});
  ASSERT_EQ(r.status, 200);
  const json::object o = Obj(r.body);
  EXPECT_EQ(o.at("exportable"), true);
  EXPECT_EQ(o.at("node_count"), 1);
  EXPECT_EQ(o.at("has_master"), true);
}

}  // namespace
}  // namespace zovuduv::api
