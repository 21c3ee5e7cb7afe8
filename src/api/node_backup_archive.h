// The node backup archive: one ZIP file that holds every local node folder's wallet, node
// metadata and peer identity key, the data folder's master-password record and a metadata
// entry that marks the file as such an archive; and the pieces of the upload it comes back in
// (the multipart form) and of its download name.
//
// Archive layout, in this order: for each node folder (byte order) "<folder>/wallet.json",
// "<folder>/node.json", "<folder>/p2p_identity.key" (each when readable), then "master.json",
// then "_backup_meta.json". Every entry is deflated, with DOS time and date 0 and "/" as the
// separator; contents are the files' bytes unchanged.
//
// Reading never trusts the archive's sizes: every entry taken is inflated with a cap of
// kNodeBackupEntryLimit bytes and all of them together with kNodeBackupTotalLimit, so a small
// upload cannot make the node hold gigabytes.
//
// Thread-safety: the free functions are pure apart from reading the data folder;
// a NodeBackupReader belongs to one thread. Errors: as stated per function.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::api {

inline constexpr std::string_view kNodeBackupFormat = "zovuduv-node-backup";
inline constexpr std::string_view kNodeBackupMetaEntry = "_backup_meta.json";
inline constexpr std::string_view kNodeBackupMasterEntry = "master.json";
inline constexpr size_t kNodeBackupUploadLimit = 52'428'800;
inline constexpr size_t kNodeBackupEntryLimit = size_t{1} << 20;
inline constexpr size_t kNodeBackupTotalLimit = 52'428'800;
// The files of a node folder an archive carries, in their archive order.
inline constexpr std::string_view kNodeBackupFiles[] = {"wallet.json", "node.json",
                                                        "p2p_identity.key"};

struct NodeBackupExport {
  std::string zip;     // the whole archive
  int node_count = 0;  // node folders of which at least one file was written
};

// Builds the archive of `data_dir` in memory; `exported_at` is written (whole seconds) as the
// metadata's export time. Folders "logs", "updates", "wallet_backups" and "backups" and folders
// without any of the three files are left out; an entry that cannot be added is left out
// silently. Error: the listing's, when `data_dir` cannot be read, or libzip's.
util::Result<NodeBackupExport> BuildNodeBackupArchive(const std::string& data_dir,
                                                      const util::TimeWithOffset& exported_at);

// The metadata entry: two-space indented, no line end after the closing brace.
std::string NodeBackupMetadata(int node_count, const util::TimeWithOffset& exported_at);

// What an archive holds for an import.
struct NodeBackupFiles {
  std::optional<std::string> master;  // the first readable "master.json"
  // folder -> file name -> bytes, for "<folder>/<file>" entries whose file is one of the three
  // and whose folder is a plain folder name; a later duplicate replaces an earlier one.
  std::map<std::string, std::map<std::string, std::string>> groups;
};

class NodeBackupReader {
 public:
  // Opens `bytes` (which must outlive the reader) as a ZIP archive. Error: libzip's text.
  static util::Result<NodeBackupReader> Open(std::string_view bytes);
  NodeBackupReader(NodeBackupReader&&) noexcept;
  NodeBackupReader& operator=(NodeBackupReader&&) noexcept;
  ~NodeBackupReader();

  // Whether an entry named exactly "_backup_meta.json" holds a JSON object whose `format` is
  // kNodeBackupFormat. Error: "Ungueltige Backup-Datei: Eintrag %s zu gross" over a cap.
  util::Result<bool> HasBackupMetadata();
  // The master record and the node folders. Entries that cannot be read, deeper paths and
  // other files are ignored. Error: as HasBackupMetadata, over a cap.
  util::Result<NodeBackupFiles> ReadFiles();

 private:
  struct State;
  explicit NodeBackupReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The content of the form field `name` (the file part) of a multipart/form-data body whose
// request Content-Type is `content_type`; nullopt when no part has that name. Errors: the
// parser's ("request Content-Type isn't multipart/form-data", "no multipart boundary param in
// Content-Type", "multipart: NextPart: EOF", ...).
util::Result<std::optional<std::string_view>> MultipartFormFile(std::string_view content_type,
                                                                std::string_view body,
                                                                std::string_view name);

// The dashboard name as a file name segment: white space trimmed, letters and digits of any
// script, "-" and "_" kept, blanks turned into "_", everything else dropped, leading and
// trailing ".", "_" and "-" trimmed, cut to at most 64 bytes at a character boundary.
std::string SanitizeBackupFilenameSegment(std::string_view dashboard_name);
// "<segment>-zovuduv-nodes-backup_<date>.zip", or without a segment
// "zovuduv-nodes-backup_<date>.zip"; `date` is "YYYY-MM-DD".
std::string NodeBackupExportFilename(std::string_view segment, std::string_view date);
// The local calendar date of `t` (in its offset) as "YYYY-MM-DD".
std::string LocalDateText(const util::TimeWithOffset& t);

}  // namespace zovuduv::api
