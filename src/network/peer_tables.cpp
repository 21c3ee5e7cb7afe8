/*
 * Keeps two tables of the same peers, connected records by identity and known records by name, and
 * hands out copies of them. AddPeer feeds both: it merges or inserts the name first, then the
 * identity. AddNameIfAbsent and MergeKnownNodes touch the name table alone. One identity can carry
 * several names, so height and genesis changes go through ForIdentityLocked, which visits the
 * connected record and each matching name. Strikes add up to a ban, and an expired ban is lifted
 * when IsBanned is asked. Methods ending in Locked need mu_ held by the caller; the public ones
 * that read the tables take it themselves.
 */
#include "network/peer_tables.h"

#include <ctime>

#include "logging/logger.h"
#include "network/short_id.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::network {
namespace {

// HH:MM:SS of a wall time in the local zone, as the ban lines show it.
std::string ClockText(util::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The text is eight characters plus the terminator, so 16 bytes hold it. It carries no date, so
  // an end time after midnight reads like one of today.
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The epoch marks an unset time in PeerInfo, so it becomes the JSON zero time instead of a date in
// 1970. Other times keep their instant and gain the local offset.
util::TimeWithOffset JsonTime(util::WallTime t) {
  return t == util::WallTime{} ? util::TimeWithOffset::Zero() : util::ToLocal(t);
}

}  // namespace

void WritePeerInfo(util::json::Writer* w, const PeerInfo& p) {
  // An omitted field must skip key and value together, since a key without a value would break the
  // object.
  auto text = [w](std::string_view key, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    w->Key(key);
    w->String(v);
  };
  // Absence stands for false here; `connected`, in contrast, is written in both states.
  auto flag = [w](std::string_view key, bool v) {
    if (!v) return;
    w->Key(key);
    w->Bool(true);
  };
  w->BeginObject();
  text("id", p.id.ToString(), false);
  text("node_name", p.node_name, false);
  text("display_name", p.display_name, true);
  text("role", p.role, false);
  text("address", p.address, false);
  w->Key("addrs");
  // The peer list distinguishes no addresses from a list by null, so an empty vector must not be
  // written as an empty array.
  if (p.addrs.empty()) {
    w->Null();
  } else {
    w->StringList(p.addrs);
  }
  w->Key("connected");
  w->Bool(p.connected);
  w->Key("chain_height");
  w->Uint(p.chain_height);
  text("last_block_hash", p.last_block_hash, true);
  text("version", p.version, true);
  flag("bootstrap_candidate", p.bootstrap_candidate);
  flag("premium_qualified", p.premium_qualified);
  w->Key("last_seen");
  w->Time(JsonTime(p.last_seen));
  w->Key("send_failures");
  w->Uint(p.send_failures);
  w->Key("send_successes");
  w->Uint(p.send_successes);
  flag("genesis_validated", p.genesis_validated);
  w->Key("last_failure");
  w->Time(JsonTime(p.last_failure));
  text("last_failure_msg", p.last_failure_msg, true);
  w->EndObject();
}

// Cuts the identity text to its first 12 characters for log lines. A shorter text is returned
// whole, and an identity that prints as nothing gives an empty string.
std::string ShortId(const p2p::PeerId& peer) {
  std::string s = peer.ToString();
  if (s.size() > 12) s.resize(12);
  return s;
}

// Compares the whole text and its case, so a role with another suffix or with capitals is not a
// validator.
bool IsValidatorRole(std::string_view role) {
  return role == "validator" || role == "validator-premium";
}

// Empty text, height 0, the epoch and false count as "not told" and leave the target as it is. A
// merge therefore cannot blank a text through an empty one or turn `connected` or
// `genesis_validated` back to false.
void MergePeerFields(PeerInfo* target, const PeerInfo& source) {
  auto copy_text = [](std::string* t, const std::string& s) {
    if (!s.empty()) *t = s;
  };
  copy_text(&target->node_name, source.node_name);
  copy_text(&target->display_name, source.display_name);
  copy_text(&target->role, source.role);
  copy_text(&target->address, source.address);
  copy_text(&target->version, source.version);
  // The stored hash belongs to the stored height, so it is cleared before the source's hash is
  // copied below. Merging height 120 without a hash onto 125 with "h125" leaves 120 and no hash;
  // if the source brings "h120", that one is stored.
  if (source.chain_height != 0 && source.chain_height != target->chain_height) {
    target->last_block_hash.clear();
    target->chain_height = source.chain_height;
  }
  copy_text(&target->last_block_hash, source.last_block_hash);
  if (source.connected) target->connected = true;
  if (source.last_seen != util::WallTime{}) target->last_seen = source.last_seen;
  // The list is replaced as a whole; addresses of both sides are not united.
  if (!source.addrs.empty()) target->addrs = source.addrs;
  if (source.genesis_validated) target->genesis_validated = true;
}

PeerTables::PeerTables(std::string node_name, PeerLinks* links, util::Clock* clock)
    : node_name_(std::move(node_name)), links_(links), clock_(clock) {}

// Expects a name that is neither in the table nor the own name; the three callers check both
// first. At the bound the table keeps its size: one name is erased for the one that is added.
bool PeerTables::InsertNameLocked(const std::string& name, const PeerInfo& record, Source source) {
  if (known_.size() >= kMaxKnownNodes) {
    if (source == Source::kSecondHand) return false;
    // Looks for the smallest last_seen among the unconnected records. The strict comparison keeps
    // the first in name order on a tie, and an unset time counts as the oldest.
    auto oldest = known_.end();
    for (auto it = known_.begin(); it != known_.end(); ++it) {
      if (it->second.connected) continue;
      if (oldest == known_.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
    }
    // With every name connected there is nothing to give up, so even a first-hand or proven record
    // is refused.
    if (oldest == known_.end()) return false;
    known_.erase(oldest);
  }
  known_.emplace(name, record);
  return true;
}

// Handles the name, then the identity, and last fills in missing addresses, all under one write
// lock so that readers see no half-entered peer. The name part may refuse the record while the
// connected part still takes it.
void PeerTables::AddPeer(const PeerInfo& record, Source source) {
  util::WriterLock lock(&mu_);
  if (!record.node_name.empty()) {
    auto it = known_.find(record.node_name);
    if (it != known_.end()) {
      PeerInfo& stored = it->second;
      MergePeerFields(&stored, record);
      // An entry without an identity may take one from any source; replacing an existing identity
      // needs proof. The fields were merged above in either case.
      const bool may_move = source == Source::kProven || !stored.id.valid();
      if (record.connected && record.id.valid() && record.id != stored.id && may_move) {
        stored.id = record.id;
      }
    } else if (record.node_name != node_name_) {
      InsertNameLocked(record.node_name, record, source);
    }
  }
  // Without an identity a record can affect names only, as the connected table is keyed by
  // identity.
  if (!record.id.valid()) return;
  auto it = connected_.find(record.id);
  // Second-hand news may refresh a connected entry but not create one, because it is no sign of a
  // connection of our own.
  if (it != connected_.end()) {
    MergePeerFields(&it->second, record);
  } else if (source != Source::kSecondHand) {
    connected_.emplace(record.id, record);
  }
  // A name without addresses (from a handshake or a sibling list) takes those of its
  // identity's connection, so every name of a connected peer can be dialled again.
  it = connected_.find(record.id);
  // Looked up again because the entry may just have been inserted. A second-hand record of an
  // unconnected peer ends here.
  if (it == connected_.end() || it->second.addrs.empty()) return;
  for (auto& [name, info] : known_) {
    if (info.id == record.id && info.addrs.empty()) info.addrs = it->second.addrs;
  }
}

// A known name is left entirely untouched, where AddPeer would merge into it.
bool PeerTables::AddNameIfAbsent(const PeerInfo& record) {
  util::WriterLock lock(&mu_);
  if (record.node_name.empty() || record.node_name == node_name_) return false;
  if (known_.contains(record.node_name)) return false;
  return InsertNameLocked(record.node_name, record, Source::kSecondHand);
}

// Scans the whole table, as the names are the keys and one identity may stand under several of
// them.
void PeerTables::EraseNamesLocked(const p2p::PeerId& peer) {
  std::erase_if(known_, [&](const auto& kv) { return kv.second.id == peer; });
}

void PeerTables::RemovePeer(const p2p::PeerId& peer) {
  util::WriterLock lock(&mu_);
  EraseNamesLocked(peer);
  connected_.erase(peer);
}

std::vector<PeerInfo> PeerTables::GetConnectedPeers() const {
  util::ReaderLock lock(&mu_);
  std::vector<PeerInfo> out;
  // A single named record is enough to hide the nameless connections: ten nameless peers and one
  // named peer give one record. An identity with two names appears twice.
  if (!known_.empty()) {
    out.reserve(known_.size());
    for (const auto& [name, info] : known_) out.push_back(info);
  } else {
    out.reserve(connected_.size());
    for (const auto& [id, info] : connected_) out.push_back(info);
  }
  return out;
}

std::vector<PeerInfo> PeerTables::GetActualConnectedPeers() const {
  util::ReaderLock lock(&mu_);
  std::vector<PeerInfo> out;
  for (const auto& [id, info] : connected_) {
    // IsConnected runs under the read lock here and in the other counting methods, so an
    // implementation must not call back into the tables.
    if (links_->IsConnected(id)) out.push_back(info);
  }
  return out;
}

size_t PeerTables::PeerCount() const {
  util::ReaderLock lock(&mu_);
  size_t n = 0;
  for (const auto& [id, info] : connected_) n += links_->IsConnected(id) ? 1 : 0;
  return n;
}

std::vector<p2p::PeerId> PeerTables::ConnectedPeerIds() const {
  util::ReaderLock lock(&mu_);
  std::vector<p2p::PeerId> out;
  out.reserve(connected_.size());
  for (const auto& [id, info] : connected_) out.push_back(id);
  return out;
}

bool PeerTables::HasConnectedEntry(const p2p::PeerId& peer) const {
  util::ReaderLock lock(&mu_);
  return connected_.contains(peer);
}

std::optional<PeerInfo> PeerTables::GetConnectedEntry(const p2p::PeerId& peer) const {
  util::ReaderLock lock(&mu_);
  auto it = connected_.find(peer);
  if (it == connected_.end()) return std::nullopt;
  return it->second;
}

std::optional<PeerInfo> PeerTables::GetKnownPeerByNodeName(std::string_view name) const {
  // Trimming only detects a blank name. The lookup uses the name as given, so " a" does not find
  // "a".
  if (util::TrimAscii(name).empty()) return std::nullopt;
  util::ReaderLock lock(&mu_);
  auto it = known_.find(std::string(name));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void PeerTables::RLockKnownNodes(
    const std::function<void(const std::map<std::string, PeerInfo>&)>& fn) const {
  util::ReaderLock lock(&mu_);
  fn(known_);
}

std::map<std::string, PeerInfo> PeerTables::GetKnownNodesCopy() const {
  util::ReaderLock lock(&mu_);
  return known_;
}

void PeerTables::MergeKnownNodes(const std::map<std::string, PeerInfo>& nodes) {
  if (nodes.empty()) return;
  util::WriterLock lock(&mu_);
  // The map's key decides where a record goes, not its node_name. Known names are merged even when
  // the table is full, since only new names meet the bound; the connected table is not touched.
  for (const auto& [name, record] : nodes) {
    if (name.empty() || name == node_name_) continue;
    auto it = known_.find(name);
    if (it != known_.end()) {
      MergePeerFields(&it->second, record);
      if (!it->second.id.valid() && record.id.valid()) it->second.id = record.id;
    } else {
      InsertNameLocked(name, record, Source::kSecondHand);
    }
  }
}

// Applies `fn` to the connected record, if there is one, and to each name with this identity. It
// creates nothing, so updates for an unknown peer have no effect.
template <typename F>
void PeerTables::ForIdentityLocked(const p2p::PeerId& peer, F fn) {
  if (auto it = connected_.find(peer); it != connected_.end()) fn(it->second);
  for (auto& [name, info] : known_) {
    if (info.id == peer) fn(info);
  }
}

void PeerTables::UpdatePeerChainInfo(const p2p::PeerId& peer, uint64_t height,
                                     std::string_view hash) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  ForIdentityLocked(peer, [&](PeerInfo& info) {
    // Equal height passes too, so a hash that arrives later for the same height is stored. A lower
    // height changes neither height nor hash, yet still refreshes last_seen.
    if (height >= info.chain_height) {
      info.chain_height = height;
      if (!hash.empty()) info.last_block_hash = std::string(hash);
    }
    info.last_seen = now;
  });
}

void PeerTables::SetPeerCurrentHeight(const p2p::PeerId& peer, uint64_t height,
                                      std::string_view hash) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  ForIdentityLocked(peer, [&](PeerInfo& info) {
    info.chain_height = height;
    if (!hash.empty()) info.last_block_hash = std::string(hash);
    info.last_seen = now;
  });
}

void PeerTables::UpdatePeerChainHeight(const p2p::PeerId& peer, uint64_t height) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  ForIdentityLocked(peer, [&](PeerInfo& info) {
    // Must compare before the height is overwritten below, or a change would go unnoticed and the
    // hash of the old height would stay.
    if (info.chain_height != height) info.last_block_hash.clear();
    info.chain_height = height;
    info.last_seen = now;
  });
}

// Asks the connected record alone: a peer known only by name counts as not validated, even if its
// name record carries the mark.
bool PeerTables::IsPeerGenesisValidated(const p2p::PeerId& peer) const {
  util::ReaderLock lock(&mu_);
  auto it = connected_.find(peer);
  return it != connected_.end() && it->second.genesis_validated;
}

void PeerTables::SetPeerGenesisValidated(const p2p::PeerId& peer) {
  util::WriterLock lock(&mu_);
  ForIdentityLocked(peer, [](PeerInfo& info) { info.genesis_validated = true; });
}

int PeerTables::CleanStalePeers() {
  util::WriterLock lock(&mu_);
  return static_cast<int>(
      std::erase_if(connected_, [&](const auto& kv) { return !links_->IsConnected(kv.first); }));
}

// Counts on the connected record alone. Merges skip the counters, so the name records do not
// follow them.
void PeerTables::TrackSendSuccess(const p2p::PeerId& peer) {
  util::WriterLock lock(&mu_);
  if (auto it = connected_.find(peer); it != connected_.end()) ++it->second.send_successes;
}

void PeerTables::TrackSendFailure(const p2p::PeerId& peer, std::string text) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  if (auto it = connected_.find(peer); it != connected_.end()) {
    ++it->second.send_failures;
    it->second.last_failure = now;
    it->second.last_failure_msg = std::move(text);
  }
}

std::string PeerTables::NameOfLocked(const p2p::PeerId& peer) const {
  for (const auto& [name, info] : known_) {
    if (info.id == peer) return name;
  }
  return "unknown";
}

// Holds the write lock from the count to the ban, so two threads striking the same peer cannot
// both see the fifth strike.
void PeerTables::RecordStrike(const p2p::PeerId& peer, std::string_view reason) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  // Taken before the strike is entered, so a peer's first strike is not yet part of
  // strikes_active.
  const size_t banned0 = banned_.size(), connected0 = connected_.size(), known0 = known_.size(),
               strikes0 = strikes_.size();
  const int count = ++strikes_[peer];
  const std::string name = NameOfLocked(peer);
  const std::string sid = ShortId(peer);
  logging::Warn(logging::kCatP2P, node_name_,
                "STRIKE: peer=%s(%s) strikes=%d/%d reason='%s' [banned=%d connected=%d known=%d "
                "strikes_active=%d]",
                sid, name, count, kStrikeLimit, reason, banned0, connected0, known0, strikes0);
  if (count < kStrikeLimit) return;
  const util::WallTime until =
      now + std::chrono::duration_cast<util::WallTime::duration>(kStrikeBanDuration);
  banned_[peer] = until;
  // Dropping the entry makes the count start again at one after the ban.
  strikes_.erase(peer);
  connected_.erase(peer);
  links_->ClosePeer(peer);
  logging::Error(logging::kCatP2P, node_name_,
                 "*** PEER BANNED: %s(%s) until=%v duration=%v final_reason='%s' *** "
                 "[total_banned=%d total_connected=%d total_known=%d]",
                 sid, name, ClockText(until), util::FormatDuration(kStrikeBanDuration), reason,
                 banned_.size(), connected_.size(), known_.size());
  if (banned_.size() > 5) {
    logging::Error(logging::kCatP2P, node_name_,
                   "HIGH BAN COUNT DETECTED: %d peers banned - possible network issue or attack",
                   banned_.size());
  }
}

void PeerTables::BanPeer(const p2p::PeerId& peer, util::Nanos duration, std::string_view reason) {
  const util::WallTime until =
      clock_->Now() + std::chrono::duration_cast<util::WallTime::duration>(duration);
  size_t banned0, connected0, known0;
  std::string name;
  {
    util::WriterLock lock(&mu_);
    banned0 = banned_.size();
    connected0 = connected_.size();
    known0 = known_.size();
    // The name must be read before EraseNamesLocked below, or the log line would say "unknown".
    name = NameOfLocked(peer);
    banned_[peer] = until;
    connected_.erase(peer);
    EraseNamesLocked(peer);
  }
  // Both calls come after the lock is released; OnBanned is promised to run without it.
  links_->ClosePeer(peer);
  links_->OnBanned(peer);
  // Rounded for the log line only; the end of the ban keeps the full precision.
  auto rounded = std::chrono::round<std::chrono::seconds>(duration);
  logging::Error(logging::kCatP2P, node_name_,
                 "EXPLICIT BAN: peer=%s(%s) until=%v duration=%v reason='%s' [banned_before=%d "
                 "banned_after=%d connected_before=%d connected_after=%d known_before=%d "
                 "known_after=%d]",
                 ShortId(peer), name, ClockText(until), util::FormatDuration(rounded), reason,
                 banned0, banned0 + 1, connected0, connected0 - (connected0 > 0 ? 1 : 0), known0,
                 known0 - (known0 > 0 ? 1 : 0));
  if (banned0 >= 3) {
    logging::Error(logging::kCatP2P, node_name_,
                   "HIGH EXPLICIT BAN COUNT: %d peers explicitly banned - possible network "
                   "configuration issue",
                   banned0 + 1);
  }
}

// Most calls concern peers without a ban and need just the read lock. The write lock is taken only
// to remove an expired entry, and the entry is checked again because the lock is free in between.
bool PeerTables::IsBanned(const p2p::PeerId& peer) {
  const util::WallTime now = clock_->Now();
  {
    util::ReaderLock lock(&mu_);
    auto it = banned_.find(peer);
    if (it == banned_.end()) return false;
    // The end instant still belongs to the ban: a 30 minute ban holds at exactly 30 minutes and is
    // over at the next tick.
    if (now <= it->second) return true;
  }
  bool removed = false;
  {
    util::WriterLock lock(&mu_);
    auto it = banned_.find(peer);
    // Another caller may have lifted it, or a new ban may have come in meanwhile.
    if (it != banned_.end()) {
      if (now <= it->second) return true;
      banned_.erase(it);
      removed = true;
    }
  }
  if (removed) logging::Info(logging::kCatP2P, node_name_, "Peer %s Ban abgelaufen", ShortId(peer));
  return false;
}

int PeerTables::StrikeCount(const p2p::PeerId& peer) const {
  util::ReaderLock lock(&mu_);
  auto it = strikes_.find(peer);
  return it == strikes_.end() ? 0 : it->second;
}

// Unlike RemovePeer this also closes the connections, and unlike BanPeer it neither records a ban
// nor calls OnBanned.
void PeerTables::DisconnectPeer(const p2p::PeerId& peer) {
  util::WriterLock lock(&mu_);
  connected_.erase(peer);
  EraseNamesLocked(peer);
  links_->ClosePeer(peer);
}

boost::json::object PeerTables::DiagnosticsSnapshot() const {
  util::ReaderLock lock(&mu_);
  boost::json::object o;
  size_t actual = 0;
  // The gap between this count and the table's size is the number of entries CleanStalePeers would
  // drop at this moment.
  for (const auto& [id, info] : connected_) actual += links_->IsConnected(id) ? 1 : 0;
  o["connected_peers"] = connected_.size();
  o["actual_connected_peers"] = actual;
  o["known_nodes"] = known_.size();
  o["active_strikes"] = strikes_.size();
  o["banned_peers"] = banned_.size();
  o["node_name"] = node_name_;
  return o;
}

}  // namespace zovuduv::network
