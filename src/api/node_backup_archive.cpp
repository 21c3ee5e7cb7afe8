/*
 * Builds node backup ZIP archives in memory and reads uploaded ones back, with the multipart
 * parsing and file naming around them. An export collects the listed files of each node folder,
 * the master entry and a metadata entry, lets libzip write them and then clears the entry times in
 * the finished bytes. For an import, MultipartFormFile finds the upload in the request body, Open
 * wraps those bytes without copying, HasBackupMetadata checks the format and ReadFiles groups the
 * contents by folder. The request body must therefore outlive the reader, whose State counts
 * inflated bytes across both reading calls.
 */
#include "api/node_backup_archive.h"

#include <locale.h>
#include <wctype.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include <boost/json/object.hpp>

#include "node/instance/names.h"
#include "node/instance/wallet_backup.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

// Counts bytes, not characters: at three bytes each, 21 characters fit.
constexpr size_t kMaxSegmentBytes = 64;

// Adds a slash just where one is missing, so "/data" and "/data/" give the same path. An empty dir
// gives the bare name, a relative path.
std::string ArchivePath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Copies the text before ending the error object, which owns the string libzip returns. The error
// must not be used afterwards.
std::string ZipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

// The bytes of a finished in-memory archive source.
util::Result<std::string> SourceBytes(zip_source_t* src) {
  if (zip_source_open(src) < 0) return util::Error(zip_error_strerror(zip_source_error(src)));
  std::string out;
  // The size comes from seeking to the end and asking for the position; the second seek returns to
  // the start for reading.
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(src);
    if (size > 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
      out.resize(static_cast<size_t>(size));
      const zip_int64_t n = zip_source_read(src, out.data(), out.size());
      // A short or failed read empties the result, so a partial archive ends in the same error as
      // an empty one.
      if (n != size) out.clear();
    }
  }
  zip_source_close(src);
  if (out.empty()) return util::Error("ZIP-Archiv leer");
  return out;
}

// Adds one deflated entry; false when libzip refuses it. `data` must stay
// alive until the archive is closed.
bool AddEntry(zip_t* za, const std::string& name, const std::string& data) {
  zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
  if (s == nullptr) return false;
  const zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  // libzip takes over the source just when the entry was added; after a failure it is still ours
  // to free.
  if (idx < 0) {
    zip_source_free(s);
    return false;
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // The entry is already in the archive here, so refusing it means deleting it again. Its source
  // goes with it and must not be freed separately.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) < 0) {
    zip_delete(za, i);
    return false;
  }
  return true;
}

// Reads a little-endian number of at most 4 bytes, from the highest byte down: the bytes 34 12
// give 0x12, then 0x1234. The cast keeps bytes from 0x80 up from being sign-extended. The caller
// checks that the range lies inside the text.
uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// libzip writes every entry's time as a date from 1980 on; the archive's entries carry time
// and date 0 instead, so they are cleared in the central and the local headers (no checksum
// covers them). The archive is our own: no comment, no ZIP64.
bool ClearEntryTimes(std::string& zip) {
  // The fixed sizes of the end record, a central header and a local header. Names and extra fields
  // follow the latter two and are not included.
  constexpr size_t kEnd = 22, kCentral = 46, kLocal = 30;
  // Without an archive comment the end record is exactly the last 22 bytes, so no search for it is
  // needed.
  if (zip.size() < kEnd || zip.compare(zip.size() - kEnd, 4, "PK\x05\x06") != 0) return false;
  const size_t end = zip.size() - kEnd;
  // Offset 10 of the end record holds the number of entries, offset 16 the start of the central
  // directory.
  const uint32_t count = Le(zip, end + 10, 2);
  size_t at = Le(zip, end + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    // Checks bounds and signature before any field is read, so an unexpected layout gives false
    // instead of overwritten data.
    if (at + kCentral > end || zip.compare(at, 4, "PK\x01\x02") != 0) return false;
    const size_t local = Le(zip, at + 42, 4);
    if (local + kLocal > end || zip.compare(local, 4, "PK\x03\x04") != 0) return false;
    // Time and date are two bytes each and adjacent. Replacing four bytes by four keeps the
    // length, so the stored offsets stay right.
    zip.replace(at + 12, 4, 4, '\0');
    zip.replace(local + 10, 4, 4, '\0');
    // The next central header follows this one's name, extra field and comment, whose lengths
    // stand at 28, 30 and 32. With a 13-byte name and nothing else the step is 46 + 13 = 59.
    at += kCentral + Le(zip, at + 28, 2) + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
  }
  return true;
}

// Compares the whole text exactly, so a different case or an additional path part does not match.
bool IsNodeFile(std::string_view f) {
  for (std::string_view n : kNodeBackupFiles) {
    if (n == f) return true;
  }
  return false;
}

// A folder part an import may write: one plain node name, none of the data folder's own
// folders.
bool PlainFolderName(std::string_view f) {
  // "." and ".." would lead to the data folder itself or its parent. "backups" is refused here
  // just as the export leaves it out.
  return !f.empty() && f != "." && f != ".." && f.find('\\') == std::string_view::npos &&
         node::ValidateNodeName(f).ok() && !node::IsReservedDataFolder(f) && f != "backups";
}

// One UTF-8 character at `s[i]`: its code point and length; invalid bytes give length 1 and
// no code point.
struct Rune {
  char32_t cp = 0;
  size_t len = 1;
  bool valid = false;
};
// Needs i < s.size(). The bytes C3 A4 give 0x03, then 0x03 << 6 | 0x24 = 0xE4. Since even invalid
// input has length 1, a caller that steps by the length always moves on.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // A character cut off by the end of the text is invalid.
  if (i + len > s.size()) return {};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values above the Unicode range and surrogates. C0 80, for example,
  // decodes to 0, below the 0x80 that a two-byte form must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

// Unicode classification from the C library's UTF-8 locale, which covers every script.
locale_t Utf8Locale() {
  // Made once, on first use, and kept for the process; C++ makes this initialization safe across
  // threads. Passing the locale to each call leaves the process's global locale alone.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}
// ASCII is decided without the locale, so it works even when the locale cannot be made. Other
// characters then count as neither letters nor digits.
bool IsLetterOrDigit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  const locale_t l = Utf8Locale();
  return l != nullptr && iswalnum_l(static_cast<wint_t>(cp), l) != 0;
}
bool IsSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  // Named outright so the answer does not hang on the locale; C libraries commonly do not count
  // the no-break space U+00A0 as a space.
  if (cp == 0x85 || cp == 0xA0) return true;
  const locale_t l = Utf8Locale();
  return l != nullptr && iswspace_l(static_cast<wint_t>(cp), l) != 0;
}

// Returns a part of the same text, so the result lives as long as the input. Invalid bytes at
// either end stop the trimming there and are kept.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s, 0);
    if (!r.valid || !IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Back to the start of the last character.
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 character has no more than four
    // bytes in all.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    const Rune r = DecodeRune(s, start);
    // The character must end exactly at the end of the text. For a space followed by a stray 0x80,
    // decoding starts at the space but ends one byte early, so nothing is removed.
    if (!r.valid || start + r.len != s.size() || !IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// --- multipart ---

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Header names are compared without regard to ASCII case, so "content-disposition" matches too.
bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}
std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/sub; a=b; c=\"d\"" -> the type and the parameters (names lower-cased).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Type and parameter names are lower-cased, values keep their case. For form-data; name="a;b" the
// value is a;b, as a semicolon inside quotes does not split. The result is nullopt for an empty
// type, a parameter without "=", an unclosed quote, text after a closing quote, or an empty or
// repeated name.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType m;
  const size_t semi = v.find(';');
  std::string_view type = TrimHeaderSpace(v.substr(0, semi));
  for (char c : type) m.type += LowerAscii(c);
  if (m.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!rest.empty()) {
    rest = TrimHeaderSpace(rest);
    // Reached after a trailing semicolon and spaces, which are allowed.
    if (rest.empty()) break;
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key;
    for (char c : TrimHeaderSpace(rest.substr(0, eq))) key += LowerAscii(c);
    rest.remove_prefix(eq + 1);
    rest = TrimHeaderSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      // i stands on the closing quote here; one more byte removes it too. Up to the next semicolon
      // only blanks may follow.
      rest.remove_prefix(i + 1);
      const size_t next = rest.find(';');
      if (!TrimHeaderSpace(rest.substr(0, next)).empty()) return std::nullopt;
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const size_t next = rest.find(';');
      value = std::string(TrimHeaderSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    // A repeated name makes the whole header invalid, so neither value silently wins.
    if (key.empty() || m.params.contains(key)) return std::nullopt;
    m.params[key] = std::move(value);
  }
  return m;
}

// The field name of a part's headers ("Content-Disposition: form-data; name=..."); empty when
// it has none.
std::string PartFieldName(std::string_view headers) {
  // Goes through the header lines, skipping those without a colon or with another name. The first
  // Content-Disposition decides: if it is malformed or not form-data, the result is empty and
  // later lines are not looked at.
  while (!headers.empty()) {
    const size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!HeaderNameEquals(TrimHeaderSpace(line.substr(0, colon)), "Content-Disposition")) continue;
    std::optional<MediaType> d = ParseMediaType(line.substr(colon + 1));
    if (!d || d->type != "form-data") return {};
    auto it = d->params.find("name");
    return it == d->params.end() ? std::string() : it->second;
  }
  return {};
}

}  // namespace

// --- export ---

std::string NodeBackupMetadata(int node_count, const util::TimeWithOffset& exported_at) {
  util::TimeWithOffset at = exported_at;
  // Clears the fraction, so the exported time is exact to the second.
  at.nanos = 0;
  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("export_version");
  w.Int(1);
  w.Key("exported_at");
  w.String(util::FormatRFC3339Nano(at));
  w.Key("format");
  // HasBackupMetadata compares this value on import; if the two differed, our own archives would
  // not be recognized.
  w.String(kNodeBackupFormat);
  w.Key("node_count");
  w.Int(node_count);
  w.EndObject();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

util::Result<NodeBackupExport> BuildNodeBackupArchive(const std::string& data_dir,
                                                      const util::TimeWithOffset& exported_at) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> folders, node::ListNodeFolders(data_dir));
  // The entries' bytes stay here until the archive is closed.
  std::vector<std::pair<std::string, std::string>> entries;
  NodeBackupExport out;
  for (const std::string& folder : folders) {
    // The folder is left out of the archive and of the node count.
    if (folder == "backups") continue;
    bool counted = false;
    for (std::string_view file : kNodeBackupFiles) {
      util::Result<std::string> data =
          util::ReadFile(ArchivePath(ArchivePath(data_dir, folder), file));
      // A file that cannot be read is skipped, and the export goes on. A folder from which no file
      // was read is not counted as a node.
      if (!data.ok()) continue;
      entries.emplace_back(folder + "/" + std::string(file), std::move(*data));
      counted = true;
    }
    out.node_count += counted ? 1 : 0;
  }
  if (util::Result<std::string> master =
          util::ReadFile(ArchivePath(data_dir, kNodeBackupMasterEntry));
      master.ok()) {
    entries.emplace_back(std::string(kNodeBackupMasterEntry), std::move(*master));
  }
  // Comes after the loop because it records the final node count. It is added even when there are
  // no nodes.
  entries.emplace_back(std::string(kNodeBackupMetaEntry),
                       NodeBackupMetadata(out.node_count, exported_at));

  zip_error_t err;
  zip_error_init(&err);
  // Starts as an empty memory source. libzip writes the archive into it on close, so no temporary
  // file is needed.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) return util::Error(ZipErrorText(&err));
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    // After a failed open the source still belongs to the caller.
    zip_source_free(src);
    return util::Error(ZipErrorText(&err));
  }
  zip_error_fini(&err);
  // Runs when the list is complete. libzip holds pointers into these strings, and a growing vector
  // could move the bytes of short ones.
  for (const auto& [name, data] : entries) (void)AddEntry(za, name, data);
  // The source outlives the archive, which writes into it on close.
  zip_source_keep(src);
  // A failed close leaves the archive open. Its error text is copied first, then the archive is
  // discarded, then the additional reference to the source is released.
  if (zip_close(za) < 0) {
    std::string text = zip_error_strerror(zip_get_error(za));
    zip_discard(za);
    zip_source_free(src);
    return util::Error(std::move(text));
  }
  util::Result<std::string> bytes = SourceBytes(src);
  zip_source_free(src);
  if (!bytes.ok()) return bytes.error();
  // Works on the finished bytes, since libzip writes the headers during close.
  if (!ClearEntryTimes(*bytes)) return util::Error("ZIP-Verzeichnis unerwartet");
  out.zip = std::move(*bytes);
  return out;
}

// --- import ---

struct NodeBackupReader::State {
  zip_t* za = nullptr;
  size_t total = 0;  // bytes inflated so far, over every entry taken
  ~State() {
    // Discards instead of closing, because a reader has no changes to write.
    if (za != nullptr) zip_discard(za);
  }

  // The entry's bytes; nullopt when it cannot be opened or read. Error: over a cap.
  util::Result<std::optional<std::string>> Read(zip_uint64_t i, const std::string& name) {
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f == nullptr) return std::optional<std::string>();
    std::string out;
    char buf[64 * 1024];
    bool failed = false;
    bool too_large = false;
    for (;;) {
      const zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      const auto got = static_cast<size_t>(n);
      // Checks each block before it is kept and counts the bytes really inflated, so the size an
      // entry declares plays no part. Reaching a limit exactly is allowed.
      if (out.size() + got > kNodeBackupEntryLimit || total + got > kNodeBackupTotalLimit) {
        too_large = true;
        break;
      }
      out.append(buf, got);
      // The total is not reset between calls: metadata read by HasBackupMetadata counts toward the
      // limit of a later ReadFiles.
      total += got;
    }
    zip_fclose(f);
    // Going over a limit is an error and ends the caller's whole pass, while an unreadable entry
    // gives nullopt and is merely skipped.
    if (too_large) {
      return util::Error(util::Format("Ungueltige Backup-Datei: Eintrag %s zu gross", name));
    }
    if (failed) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }
};

NodeBackupReader::NodeBackupReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
NodeBackupReader::NodeBackupReader(NodeBackupReader&&) noexcept = default;
NodeBackupReader& NodeBackupReader::operator=(NodeBackupReader&&) noexcept = default;
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
NodeBackupReader::~NodeBackupReader() = default;

util::Result<NodeBackupReader> NodeBackupReader::Open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It does not copy it either, so bytes must stay
  // valid as long as the reader is used.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return util::Error(ZipErrorText(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    // Frees the source just on failure; once open, the archive owns it.
    zip_source_free(src);
    return util::Error(ZipErrorText(&err));
  }
  zip_error_fini(&err);
  auto s = std::make_unique<State>();
  s->za = za;
  return NodeBackupReader(std::move(s));
}

// Looks at each entry with the metadata name until one parses and carries the expected format;
// unreadable or malformed ones are passed over. The result is false when none fits and an error
// when one exceeds a size limit.
util::Result<bool> NodeBackupReader::HasBackupMetadata() {
  const zip_int64_t count = zip_get_num_entries(s_->za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(s_->za, idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr || std::string_view(raw) != kNodeBackupMetaEntry) continue;
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, s_->Read(idx, raw));
    if (!data) continue;
    util::Result<boost::json::object> o = util::json::ParseObject(*data);
    if (!o.ok()) continue;
    std::string format;
    if (util::json::GetString(*o, "format", &format).ok() && format == kNodeBackupFormat) {
      return true;
    }
  }
  return false;
}

// An entry "n1/f" with a listed file name f ends up in groups["n1"]["f"]. Unknown files and
// unsuitable folder names are skipped without an error. If a node file occurs twice the later
// readable one wins, while for the master entry the first readable one does.
util::Result<NodeBackupFiles> NodeBackupReader::ReadFiles() {
  NodeBackupFiles out;
  const zip_int64_t count = zip_get_num_entries(s_->za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(s_->za, idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string name = raw;
    if (name == kNodeBackupMetaEntry) continue;
    if (name == kNodeBackupMasterEntry) {
      if (out.master) continue;
      ZV_ASSIGN_OR_RETURN(out.master, s_->Read(idx, name));
      continue;
    }
    // Splits at the first slash. Any further slash stays in the file part, which must then match a
    // listed name as a whole.
    const size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    const std::string folder = name.substr(0, slash);
    const std::string file = name.substr(slash + 1);
    if (!IsNodeFile(file) || !PlainFolderName(folder)) continue;
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, s_->Read(idx, name));
    // Skipping before the map is touched means no group is made for a folder without readable
    // files.
    if (!data) continue;
    out.groups[folder][file] = std::move(*data);
  }
  return out;
}

util::Result<std::optional<std::string_view>> MultipartFormFile(std::string_view content_type,
                                                                std::string_view body,
                                                                std::string_view name) {
  // There are three outcomes: a view of the first part with the given name, valid as long as body
  // is; nullopt when the closing delimiter comes first; an error when the form is malformed.
  std::optional<MediaType> m = ParseMediaType(content_type);
  if (!m || m->type != "multipart/form-data") {
    return util::Error("request Content-Type isn't multipart/form-data");
  }
  auto b = m->params.find("boundary");
  // The MIME standard limits a boundary to 70 characters.
  if (b == m->params.end() || b->second.empty() || b->second.size() > 70) {
    return util::Error("no multipart boundary param in Content-Type");
  }
  const std::string delim = "--" + b->second;
  // The first delimiter starts the body or a line of the preamble.
  size_t pos = 0;
  if (!body.starts_with(delim)) {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return util::Error("multipart: NextPart: EOF");
    pos += 2;
  }
  for (;;) {
    // At the top of each round pos stands on the first dash of a delimiter. With boundary X and
    // the body "--X\r\nH\r\n\r\nabc\r\n--X--", pos becomes 3, the headers start at 5 and the
    // content at 10. The next line break with a delimiter is at 13, which leaves the three bytes
    // abc.
    pos += delim.size();
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return std::optional<std::string_view>();
    // Transport padding, then the line end.
    size_t k = 0;
    while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
    if (!rest.substr(k).starts_with("\r\n")) {
      return util::Error("multipart: NextPart: EOF");
    }
    const size_t head_start = pos + k + 2;
    const size_t head_end = body.find("\r\n\r\n", head_start);
    std::string headers;
    size_t content_start = 0;
    // Tested before the header end is used: for a part without headers, a blank line found further
    // on would belong to its content.
    if (body.substr(head_start).starts_with("\r\n")) {
      content_start = head_start + 2;  // a part without headers
    } else if (head_end == std::string_view::npos) {
      return util::Error("multipart: NextPart: EOF");
    } else {
      headers = std::string(body.substr(head_start, head_end - head_start));
      content_start = head_end + 4;
    }
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // content. An empty part gives a view of length 0.
    const size_t next = body.find("\r\n" + delim, content_start);
    if (next == std::string_view::npos) return util::Error("multipart: NextPart: EOF");
    if (PartFieldName(headers) == name) {
      return std::optional<std::string_view>(body.substr(content_start, next - content_start));
    }
    // Skips the line break, so pos is on the delimiter again.
    pos = next + 2;
  }
}

// --- file name ---

std::string SanitizeBackupFilenameSegment(std::string_view dashboard_name) {
  // Turns " My Node #1. " into My_Node_1: the ends are trimmed, spaces become underscores, and the
  // number sign and dot are dropped. The result may be empty, which NodeBackupExportFilename
  // handles.
  const std::string_view trimmed = TrimSpace(dashboard_name);
  std::string kept;
  for (size_t i = 0; i < trimmed.size();) {
    const Rune r = DecodeRune(trimmed, i);
    if (r.valid) {
      if (r.cp == ' ') {
        kept += '_';
      } else if (r.cp == '-' || r.cp == '_' || IsLetterOrDigit(r.cp)) {
        kept.append(trimmed.substr(i, r.len));
      }
    }
    // Invalid bytes have length 1 and are passed over one at a time.
    i += r.len;
  }
  std::string_view s = kept;
  auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  if (s.size() > kMaxSegmentBytes) {
    // Every kept byte is part of a whole character: step back to one's first byte.
    size_t cut = kMaxSegmentBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    // With 22 characters of three bytes, 66 in all, byte 64 is inside the last one. The cut moves
    // back to 63 and keeps 21 whole characters.
    s = s.substr(0, cut);
  }
  return std::string(s);
}

// Expects a segment that is already sanitized and puts it in unchanged. An empty one also drops
// the joining dash, so the name does not begin with it.
std::string NodeBackupExportFilename(std::string_view segment, std::string_view date) {
  if (segment.empty()) return util::Format("zovuduv-nodes-backup_%s.zip", date);
  return util::Format("%s-zovuduv-nodes-backup_%s.zip", segment, date);
}

// Adding the offset first gives the date at that offset: second 84600 with an offset of 3600 is
// 88200, which is already day 1.
std::string LocalDateText(const util::TimeWithOffset& t) {
  int64_t secs = t.unix_seconds + t.offset_seconds;
  int64_t days = secs / 86400;
  // C++ division rounds toward zero, so times before 1970 need one day less: second -1 gives 0
  // with remainder -1 and becomes day -1.
  if (secs % 86400 < 0) --days;
  const util::CivilDate d = util::CivilFromDays(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month,
                d.day);
  return buf;
}

}  // namespace zovuduv::api
