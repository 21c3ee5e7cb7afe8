/*
 * Keeps the validators' endpoint entries in one map behind a read-write lock, and converts entries
 * and payloads to and from JSON. Registration, deregistration, check results and reactivation
 * change entries in place under the exclusive lock, while queries take the shared lock and hand
 * out copies. An entry moves between active and inactive but keeps its place in the map, unless
 * ReplaceEntries or an assignment swaps the whole map. Payload parsing runs in two stages: a
 * Decode function reads the field types, then the matching Parse function checks the values and
 * adds the error prefix.
 */
#include "core/peer_registry/peer_registry.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <utility>

#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace json = util::json;

namespace {

// The three fields only make sense together. If the checkers stayed listed while the count went to
// 0, RecordCheckResult would take their next failures for repeats and ignore them. If the grace
// start stayed, a single new failure 100 blocks after it would deactivate the entry.
void ClearFailState(PeerRegistryEntry* e) {
  e->fail_count = 0;
  e->last_fail_checkers.clear();
  e->grace_start_block = 0;
}

}  // namespace

// Opens and closes its own object, so the same method serves ToJSON alone and
// PeerRegistry::WriteJson as the value after an address key.
void PeerRegistryEntry::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("validator_address");
  w->String(validator_address);
  w->Key("peer_id");
  w->String(peer_id);
  w->Key("multiaddr");
  w->String(multiaddr);
  w->Key("node_name");
  w->String(node_name);
  w->Key("register_block");
  w->Uint(register_block);
  w->Key("active");
  w->Bool(active);
  w->Key("fail_count");
  w->Int(fail_count);
  if (!last_fail_checkers.empty()) {
    w->Key("last_fail_checkers");
    w->StringList(last_fail_checkers);
  }
  w->Key("grace_start_block");
  w->Uint(grace_start_block);
  w->Key("tx_hash");
  w->String(tx_hash);
  // An omitted key reads back as 0, the field's default, so the entry survives a round trip.
  if (deactivate_block != 0) {
    w->Key("deactivate_block");
    w->Uint(deactivate_block);
  }
  w->EndObject();
}

std::string PeerRegistryEntry::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Stops at the first field that fails to read and drops the partly filled entry. Only the single
// fields are read: the fail count, for instance, is not compared with the length of the checker
// list.
util::Result<PeerRegistryEntry> PeerRegistryEntryFromJson(const boost::json::object& o) {
  PeerRegistryEntry e;
  ZV_RETURN_IF_ERROR(json::GetString(o, "validator_address", &e.validator_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "peer_id", &e.peer_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "multiaddr", &e.multiaddr));
  ZV_RETURN_IF_ERROR(json::GetString(o, "node_name", &e.node_name));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "register_block", &e.register_block));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "active", &e.active));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "fail_count", &e.fail_count));
  ZV_RETURN_IF_ERROR(json::GetStringList(o, "last_fail_checkers", &e.last_fail_checkers));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "grace_start_block", &e.grace_start_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "tx_hash", &e.tx_hash));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "deactivate_block", &e.deactivate_block));
  return e;
}

// The map is copied in the body rather than in an initializer so that the source's lock is already
// held. The new object's own lock is not needed, since no other thread can know the object yet.
PeerRegistry::PeerRegistry(const PeerRegistry& other) {
  util::ReaderLock lock(&other.mu_);
  entries_ = other.entries_;
}

PeerRegistry& PeerRegistry::operator=(const PeerRegistry& other) {
  if (this == &other) return *this;
  // Never two manager locks at once: copy out under the source's lock, then swap in.
  std::map<std::string, PeerRegistryEntry, std::less<>> entries;
  {
    util::ReaderLock lock(&other.mu_);
    entries = other.entries_;
  }
  util::WriterLock lock(&mu_);
  // Moving the finished copy keeps the exclusive section short, as the entry-by-entry copying is
  // already done.
  entries_ = std::move(entries);
  return *this;
}

util::Result<> PeerRegistry::Register(PeerRegistryEntry entry) {
  util::WriterLock lock(&mu_);
  // This lookup comes before the limit check, which lets a known address return to a full
  // registry. With 40 active entries, an inactive one that registers again makes 41.
  if (const auto it = entries_.find(entry.validator_address); it != entries_.end()) {
    // The register block is left out of the refresh on purpose: an entry first registered at block
    // 10 still says 10 after registering again at 900.
    PeerRegistryEntry& e = it->second;
    e.peer_id = std::move(entry.peer_id);
    e.multiaddr = std::move(entry.multiaddr);
    e.node_name = std::move(entry.node_name);
    e.tx_hash = std::move(entry.tx_hash);
    e.active = true;
    ClearFailState(&e);
    e.deactivate_block = 0;
    return util::Ok();
  }
  // Counted here directly because GetActiveCount takes the lock that this method already holds.
  // Inactive entries use up no place.
  const auto active = std::count_if(entries_.begin(), entries_.end(),
                                    [](const auto& kv) { return kv.second.active; });
  if (active >= kPeerRegistryMaxActive) {
    return util::Errorf("Registry voll: %d/%d aktive Eintraege", active, kPeerRegistryMaxActive);
  }
  // The key is copied out first, since the entry that contains it is moved from in the next
  // statement.
  std::string key = entry.validator_address;
  entries_.emplace(std::move(key), std::move(entry));
  return util::Ok();
}

// The fail state stays as it was; Register or Reactivate clears it when the entry comes back.
void PeerRegistry::Deregister(std::string_view address, uint64_t block) {
  util::WriterLock lock(&mu_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return;
  it->second.active = false;
  it->second.deactivate_block = block;
}

bool PeerRegistry::RecordCheckResult(std::string_view target, std::string_view checker,
                                     bool reachable, uint64_t block) {
  util::WriterLock lock(&mu_);
  const auto it = entries_.find(target);
  if (it == entries_.end() || !it->second.active) return false;
  PeerRegistryEntry& e = it->second;
  // Handled before the checker is looked up, so a success counts from any address, while a failure
  // needs a registered checker.
  if (reachable) {
    ClearFailState(&e);
    return false;
  }
  const auto checker_it = entries_.find(checker);
  if (checker_it == entries_.end() || !checker_it->second.active) return false;
  // A repeat returns before the grace test below, so a checker that has already counted can't
  // deactivate the target however late it reports. Another checker has to fail first.
  if (std::find(e.last_fail_checkers.begin(), e.last_fail_checkers.end(), checker) !=
      e.last_fail_checkers.end()) {
    return false;
  }
  e.last_fail_checkers.emplace_back(checker);
  ++e.fail_count;
  // With a limit of 2, the third failure starts the grace, say at block 1006. The same call can't
  // also deactivate, as that is the other branch. A fourth failure at 1105 is only counted,
  // because 1006 + 100 = 1106 is not reached; at 1106 it deactivates. Blocks passing alone do
  // nothing: it takes a new failure to get here.
  if (e.fail_count > kPeerRegistryGraceFailCount && e.grace_start_block == 0) {
    e.grace_start_block = block;
  } else if (e.grace_start_block != 0 && block >= e.grace_start_block + kPeerRegistryGraceBlocks) {
    // The count, checkers and grace start stay in the entry and still show why it went inactive.
    e.active = false;
    e.deactivate_block = block;
    return true;
  }
  return false;
}

// Returns false both for an unknown address and for an entry that is already active, so true means
// that this call made the change.
bool PeerRegistry::Reactivate(std::string_view address) {
  util::WriterLock lock(&mu_);
  const auto it = entries_.find(address);
  if (it == entries_.end() || it->second.active) return false;
  it->second.active = true;
  it->second.deactivate_block = 0;
  ClearFailState(&it->second);
  return true;
}

std::vector<PeerRegistryEntry> PeerRegistry::GetActiveEntries() const {
  util::ReaderLock lock(&mu_);
  std::vector<PeerRegistryEntry> out;
  for (const auto& [address, e] : entries_) {
    if (e.active) out.push_back(e);
  }
  return out;
}

std::vector<PeerRegistryEntry> PeerRegistry::GetAllEntries() const {
  util::ReaderLock lock(&mu_);
  std::vector<PeerRegistryEntry> out;
  out.reserve(entries_.size());
  for (const auto& [address, e] : entries_) out.push_back(e);
  return out;
}

// Returns a copy because a pointer into the map would outlive the lock.
std::optional<PeerRegistryEntry> PeerRegistry::GetEntry(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int PeerRegistry::GetActiveCount() const {
  util::ReaderLock lock(&mu_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                        [](const auto& kv) { return kv.second.active; }));
}

bool PeerRegistry::IsRegistered(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  const auto it = entries_.find(address);
  return it != entries_.end() && it->second.active;
}

bool PeerRegistry::HasEntry(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  return entries_.find(address) != entries_.end();
}

std::string PeerRegistry::FindAddressByNodeName(std::string_view node_name) const {
  // Without this, an empty name would match the first entry that was stored without a node name.
  if (node_name.empty()) return {};
  util::ReaderLock lock(&mu_);
  // The map is ordered by address, so the first match is the lowest.
  for (const auto& [address, entry] : entries_) {
    if (entry.node_name == node_name && !entry.validator_address.empty()) {
      return entry.validator_address;
    }
  }
  return {};
}

// The new map is built before the lock is taken, so readers see either the old set or the complete
// new one. If two entries share an address, the later one in the vector wins.
void PeerRegistry::ReplaceEntries(std::vector<PeerRegistryEntry> entries) {
  std::map<std::string, PeerRegistryEntry, std::less<>> map;
  for (PeerRegistryEntry& e : entries) {
    std::string key = e.validator_address;
    map.insert_or_assign(std::move(key), std::move(e));
  }
  util::WriterLock lock(&mu_);
  entries_ = std::move(map);
}

void PeerRegistry::WriteJson(json::Writer* w) const {
  // Held until the last entry is written, so the output shows one state of the registry, and
  // writers wait that long.
  util::ReaderLock lock(&mu_);
  w->BeginObject();
  w->Key("entries");
  w->BeginObject();
  for (const auto& [address, e] : entries_) {
    w->Key(address);
    e.WriteJson(w);
  }
  w->EndObject();
  w->EndObject();
}

std::string ValidatorAliveData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("node_name");
  w.String(node_name);
  w.Key("version");
  w.String(version);
  if (!peer_id.empty()) {
    w.Key("peer_id");
    w.String(peer_id);
  }
  // A ts of 0 stands for "not given": it is left out here and comes back as 0 when decoded.
  if (ts != 0) {
    w.Key("ts");
    w.Int(ts);
  }
  w.EndObject();
  return out;
}

// Writes all four keys even when they are empty, so a deregister payload carries empty strings for
// the endpoint fields it does not need.
std::string PeerRegisterData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("action");
  w.String(action);
  w.Key("multiaddr");
  w.String(multiaddr);
  w.Key("peer_id");
  w.String(peer_id);
  w.Key("node_name");
  w.String(node_name);
  w.EndObject();
  return out;
}

std::string PeerCheckData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("target_address");
  w.String(target_address);
  w.Key("target_multiaddr");
  w.String(target_multiaddr);
  w.Key("result");
  w.String(result);
  w.Key("attempts");
  w.Int(attempts);
  w.Key("latency_ms");
  w.Int(latency_ms);
  w.Key("check_block");
  w.Uint(check_block);
  w.EndObject();
  return out;
}

namespace {

// Reads types only; a missing node_name passes here and is refused by ParseValidatorAliveData.
// Text that is not a JSON object fails at the first step.
util::Result<ValidatorAliveData> DecodeAlive(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  ValidatorAliveData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "node_name", &d.node_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "version", &d.version));
  ZV_RETURN_IF_ERROR(json::GetString(o, "peer_id", &d.peer_id));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "ts", &d.ts));
  return d;
}

util::Result<PeerRegisterData> DecodeRegister(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  PeerRegisterData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "action", &d.action));
  ZV_RETURN_IF_ERROR(json::GetString(o, "multiaddr", &d.multiaddr));
  ZV_RETURN_IF_ERROR(json::GetString(o, "peer_id", &d.peer_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "node_name", &d.node_name));
  return d;
}

util::Result<PeerCheckData> DecodeCheck(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  PeerCheckData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "target_address", &d.target_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "target_multiaddr", &d.target_multiaddr));
  ZV_RETURN_IF_ERROR(json::GetString(o, "result", &d.result));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "attempts", &d.attempts));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "latency_ms", &d.latency_ms));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "check_block", &d.check_block));
  return d;
}

}  // namespace

util::Result<ValidatorAliveData> ParseValidatorAliveData(std::string_view text) {
  util::Result<ValidatorAliveData> d = DecodeAlive(text);
  if (!d.ok()) return util::Errorf("ungueltige ValidatorAlive-Daten: %w", d.error());
  // Missing and empty names get the same error, since both arrive here as an empty string.
  if (d->node_name.empty()) return util::Error("node_name ist erforderlich");
  return d;
}

util::Result<PeerRegisterData> ParsePeerRegisterData(std::string_view text) {
  util::Result<PeerRegisterData> d = DecodeRegister(text);
  if (!d.ok()) return util::Errorf("ungueltige PeerRegister-Daten: %w", d.error());
  // The comparison is exact, so "Register" with a capital is refused.
  if (d->action != kPeerRegisterActionRegister && d->action != kPeerRegisterActionDeregister) {
    return util::Errorf("ungueltige Action: %s (erwartet: register oder deregister)", d->action);
  }
  // Only a registration must bring an endpoint. Deregistering works by address alone, and an empty
  // node_name is accepted for both actions.
  if (d->action == kPeerRegisterActionRegister && (d->multiaddr.empty() || d->peer_id.empty())) {
    return util::Error("register erfordert multiaddr und peer_id");
  }
  return d;
}

util::Result<PeerCheckData> ParsePeerCheckData(std::string_view text) {
  util::Result<PeerCheckData> d = DecodeCheck(text);
  if (!d.ok()) return util::Errorf("ungueltige PeerCheck-Daten: %w", d.error());
  // Checked before the target address, which fixes the error for a payload with both faults:
  // {"result":""} reports the result. Swapping the two checks would change that text.
  if (d->result != kPeerCheckReachable && d->result != kPeerCheckUnreachable &&
      d->result != kPeerCheckTimeout) {
    return util::Errorf("ungueltiges Result: %s", d->result);
  }
  if (d->target_address.empty()) return util::Error("target_address ist erforderlich");
  return d;
}

}  // namespace zovuduv::core
