/*
 * Yields the node's private key from its own file, else from a backup, and generates one when
 * neither gives a key. Read reports separately whether a file could be read and whether it parsed,
 * and that pair decides if it is used, ignored or moved aside. Moving aside has to come before
 * writing, which would otherwise replace the unreadable bytes. Recovery copies the bytes as read
 * instead of serialising the key again, which keeps key file and backup identical.
 */
#include "network/identity_key.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::network {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupPrefix = "p2p_identity_";
constexpr std::string_view kBackupSuffix = ".key";

// Three states: `exists` false means the file could not be read, `exists` without `key` means it
// was read but does not parse, and both set means usable. `bytes` is the exact content, kept for
// copying.
struct Loaded {
  bool exists = false;
  std::string bytes;
  std::optional<p2p::PrivateKey> key;
};

Loaded Read(const std::string& path) {
  Loaded l;
  auto bytes = util::ReadFile(path);
  if (!bytes.ok()) return l;
  l.exists = true;
  l.bytes = std::move(bytes).value();
  auto key = p2p::PrivateKey::FromProtobuf(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(l.bytes.data()), l.bytes.size()));
  if (key.ok()) l.key = std::move(key).value();
  return l;
}

void Write(const std::string& path, std::string_view bytes) {
  (void)util::WriteFileAtomic(path, bytes, util::kPrivateFileMode);
}

// Keeps an unreadable key for inspection instead of overwriting it.
void MoveAsideIfCorrupt(const Loaded& l, const std::string& path, util::Clock* clock) {
  // An absent file leaves nothing to keep, and one that parsed must stay in place.
  if (!l.exists || l.key) return;
  const auto unix =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  std::error_code ec;
  fs::rename(path, util::Format("%s.corrupt-%d", path, unix), ec);
}

std::string Parent(const std::string& node_dir) {
  fs::path p(node_dir);
  // A trailing slash leaves the filename empty, and one parent_path would strip only the slash:
  // "/data/n1/" first becomes "/data/n1" and then "/data".
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path().string();
}

// The node name a backup file belongs to, or "" when the name is not a backup's.
std::string BackupOwner(const std::string& file) {
  // The size check demands at least one character of name and keeps prefix and suffix from
  // overlapping. "p2p_identity_alpha.key" has 22 characters; less 13 for the prefix and 4 for the
  // suffix, 5 remain, "alpha". Files moved aside fail the suffix check.
  if (file.size() <= kBackupPrefix.size() + kBackupSuffix.size() ||
      !file.starts_with(kBackupPrefix) || !file.ends_with(kBackupSuffix)) {
    return "";
  }
  return file.substr(kBackupPrefix.size(),
                     file.size() - kBackupPrefix.size() - kBackupSuffix.size());
}

}  // namespace

std::string BackupKeyPath(const std::string& data_dir, const std::string& node_name) {
  return (fs::path(data_dir) / util::Format("p2p_identity_%s.key", node_name)).string();
}

util::Result<p2p::PrivateKey> LoadOrCreateKey(const std::string& node_dir,
                                              const std::string& node_name, util::Clock* clock) {
  const std::string data_dir = Parent(node_dir);
  const std::string key_path = (fs::path(node_dir) / kKeyFileName).string();
  const std::string backup_path = BackupKeyPath(data_dir, node_name);

  // 1. The node's own key file.
  Loaded own = Read(key_path);
  if (own.key) {
    if (!util::FileExists(backup_path)) Write(backup_path, own.bytes);
    return *own.key;
  }

  // 2. The backup.
  Loaded backup = Read(backup_path);
  if (backup.key) {
    (void)util::MakeDirs(node_dir, 0755);
    MoveAsideIfCorrupt(own, key_path, clock);
    Write(key_path, backup.bytes);
    logging::Info(logging::kCatP2P, node_name, "P2P-Identitaet aus Backup wiederhergestellt");
    return *backup.key;
  }

  // 3. The backup a renamed node left behind: one whose node has no folder any more.
  std::vector<std::string> candidates;
  std::error_code ec;
  // An error while opening or advancing ends the scan, and the candidates found so far are still
  // used.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const std::string owner = BackupOwner(file);
    // This node's own backup gave no key in step 2, so it is not tried again here.
    if (owner.empty() || owner == node_name) continue;
    std::error_code ec2;
    if (fs::exists(fs::path(data_dir) / owner, ec2)) continue;
    candidates.push_back(file);
  }
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(candidates.begin(), candidates.end());
  if (!candidates.empty()) {
    const std::string found = (fs::path(data_dir) / candidates.front()).string();
    Loaded foreign = Read(found);
    // If the chosen file does not parse, it stays where it is and step 4 makes a new key.
    if (foreign.key) {
      (void)util::MakeDirs(node_dir, 0755);
      MoveAsideIfCorrupt(own, key_path, clock);
      Write(key_path, foreign.bytes);
      // An unreadable backup of this node has to leave its name first, since the rename below
      // would replace it.
      MoveAsideIfCorrupt(backup, backup_path, clock);
      std::error_code ec3;
      // Moved rather than copied, so that no later node finds the same key under the old name.
      fs::rename(found, backup_path, ec3);
      logging::Info(logging::kCatP2P, node_name,
                    "P2P-Identitaet aus %s wiederhergestellt (Node-Name geaendert)",
                    candidates.front());
      return *foreign.key;
    }
  }

  // 4. A new key.
  auto key = p2p::PrivateKey::Generate();
  if (!key.ok()) return util::Errorf("schluesselgenerierung fehlgeschlagen: %w", key.error());
  const std::vector<uint8_t> bytes = key.value().ToProtobuf();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  (void)util::MakeDirs(node_dir, 0755);
  // Either file may be unreadable here, and each is moved aside under its own name before both are
  // written anew.
  MoveAsideIfCorrupt(own, key_path, clock);
  MoveAsideIfCorrupt(backup, backup_path, clock);
  Write(key_path, text);
  Write(backup_path, text);
  return std::move(key).value();
}

}  // namespace zovuduv::network
