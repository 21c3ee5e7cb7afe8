/*
 * Keeps governance proposals and their votes in a map behind one lock, and turns them into JSON
 * and back. A proposal enters through CreateProposal, which applies the proposer's limits, or
 * through ImportProposal, which stores it as given. Cast and imported votes both end in AddVote,
 * which keeps running totals beside the vote entries, and TallyProposals later decides from those
 * totals without reading single votes. The JSON helpers at the top work on plain values and take
 * no lock. Methods that need the time read the clock before they lock.
 */
#include "consensus/governance.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cmath>

#include "util/format.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::consensus {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// A default WallTime stands for "not set" and is written as the zero time; ReadTime turns it back,
// so the two must change together.
void WriteTime(util::json::Writer* w, util::WallTime t) {
  w->Time(t == util::WallTime{} ? util::TimeWithOffset::Zero()
                                : util::TimeWithOffset::FromSysTime(t));
}

// Writes "abc" as "3:abc,". The byte count in front keeps neighbouring fields apart: "ab" and "c"
// give "2:ab,1:c,", while "a" and "bc" give "1:a,2:bc,".
void AppendLength(std::string* out, std::string_view s) {
  util::AppendDecimal(out, s.size());
  *out += ':';
  *out += s;
  *out += ',';
}

// Writes a complete object, so it serves both as a whole document and as the value of a key the
// caller has just written, as in GovernanceStats::ToJSON.
void WriteConfig(util::json::Writer* w, const GovernanceConfig& c) {
  w->BeginObject();
  w->Key("voting_duration_blocks");
  w->Uint(c.voting_duration_blocks);
  w->Key("quorum_percent");
  w->Double(c.quorum_percent);
  w->Key("pass_threshold_percent");
  w->Double(c.pass_threshold_percent);
  w->Key("min_blocks_to_propose");
  w->Uint(c.min_blocks_to_propose);
  w->Key("proposal_cooldown");
  w->Duration(c.proposal_cooldown);
  w->EndObject();
}

// Besides a malformed value, a time that can't be converted to the system clock is an error too.
// The zero time must be caught before that conversion, because it means "not set".
util::Result<> ReadTime(const boost::json::object& o, std::string_view key, util::WallTime* out) {
  util::TimeWithOffset t = util::TimeWithOffset::Zero();
  ZV_RETURN_IF_ERROR(util::json::GetTime(o, key, &t));
  if (t.IsZero()) {
    *out = util::WallTime{};
    return util::Ok();
  }
  ZV_ASSIGN_OR_RETURN(*out, t.ToSysTime());
  return util::Ok();
}

// Stops at the first field that fails and returns that error; the half-filled proposal is dropped,
// so a caller never sees one.
util::Result<Proposal> ReadProposal(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, util::json::ParseObject(json));
  Proposal p;
  namespace j = util::json;
  ZV_RETURN_IF_ERROR(j::GetString(o, "id", &p.id));
  ZV_RETURN_IF_ERROR(j::GetString(o, "type", &p.type));
  ZV_RETURN_IF_ERROR(j::GetString(o, "title", &p.title));
  ZV_RETURN_IF_ERROR(j::GetString(o, "description", &p.description));
  ZV_RETURN_IF_ERROR(j::GetString(o, "proposer", &p.proposer));
  ZV_RETURN_IF_ERROR(j::GetString(o, "proposer_addr", &p.proposer_addr));
  ZV_RETURN_IF_ERROR(j::GetString(o, "status", &p.status));
  ZV_RETURN_IF_ERROR(ReadTime(o, "created_at", &p.created_at));
  ZV_RETURN_IF_ERROR(ReadTime(o, "ends_at", &p.ends_at));
  ZV_RETURN_IF_ERROR(j::GetString(o, "param_key", &p.param_key));
  ZV_RETURN_IF_ERROR(j::GetString(o, "param_value", &p.param_value));
  ZV_RETURN_IF_ERROR(j::GetString(o, "param_old", &p.param_old));
  const boost::json::object* votes = nullptr;
  ZV_RETURN_IF_ERROR(j::GetObject(o, "votes", &votes));
  // A proposal without a votes object is accepted and simply has no votes.
  if (votes != nullptr) {
    for (const auto& [name, value] : *votes) {
      const boost::json::object* vo = nullptr;
      ZV_RETURN_IF_ERROR(j::Decode(value, "votes", &vo));
      // A vote entry that decodes to no object is left out instead of failing the whole proposal.
      if (vo == nullptr) continue;
      Vote v;
      ZV_RETURN_IF_ERROR(j::GetString(*vo, "validator", &v.validator));
      ZV_RETURN_IF_ERROR(j::GetString(*vo, "address", &v.address));
      ZV_RETURN_IF_ERROR(j::GetBool(*vo, "choice", &v.choice));
      ZV_RETURN_IF_ERROR(j::GetUint64(*vo, "weight", &v.weight));
      ZV_RETURN_IF_ERROR(ReadTime(*vo, "timestamp", &v.timestamp));
      // The map key is the member name of the JSON object, the counterpart of the key that ToJSON
      // writes.
      p.votes.emplace(std::string(name), std::move(v));
    }
  }
  ZV_RETURN_IF_ERROR(j::GetUint64(o, "yes_weight", &p.yes_weight));
  ZV_RETURN_IF_ERROR(j::GetUint64(o, "no_weight", &p.no_weight));
  ZV_RETURN_IF_ERROR(j::GetInt64(o, "total_voters", &p.total_voters));
  return p;
}

// Feeds the id digest: with nanoseconds, two proposals of the same address and title still differ
// when created within one second.
int64_t UnixNanos(util::WallTime t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string GovernanceConfig::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  WriteConfig(&w, *this);
  return out;
}

std::string Proposal::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("type");
  w.String(type);
  w.Key("title");
  w.String(title);
  w.Key("description");
  w.String(description);
  w.Key("proposer");
  w.String(proposer);
  w.Key("proposer_addr");
  w.String(proposer_addr);
  w.Key("status");
  w.String(status);
  w.Key("created_at");
  WriteTime(&w, created_at);
  w.Key("ends_at");
  WriteTime(&w, ends_at);
  // The parameter fields appear only when filled, so a proposal without a parameter carries none
  // of these keys; the other fields are written even when empty.
  const std::pair<std::string_view, const std::string*> params[] = {
      {"param_key", &param_key}, {"param_value", &param_value}, {"param_old", &param_old}};
  for (const auto& [key, value] : params) {
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  w.Key("votes");
  w.BeginObject();
  // The map is sorted by validator name, so equal vote sets give the same text whatever order the
  // votes came in.
  for (const auto& [name, v] : votes) {
    w.Key(name);
    w.BeginObject();
    w.Key("validator");
    w.String(v.validator);
    w.Key("address");
    w.String(v.address);
    w.Key("choice");
    w.Bool(v.choice);
    w.Key("weight");
    w.Uint(v.weight);
    w.Key("timestamp");
    WriteTime(&w, v.timestamp);
    w.EndObject();
  }
  w.EndObject();
  w.Key("yes_weight");
  w.Uint(yes_weight);
  w.Key("no_weight");
  w.Uint(no_weight);
  w.Key("total_voters");
  w.Int(total_voters);
  w.EndObject();
  return out;
}

// The keys are written by hand in alphabetical order; a new one has to be put in its sorted place
// to keep the order the header promises.
std::string GovernanceStats::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("active_proposals");
  w.Int(active);
  w.Key("config");
  WriteConfig(&w, config);
  w.Key("expired_proposals");
  w.Int(expired);
  w.Key("passed_proposals");
  w.Int(passed);
  w.Key("rejected_proposals");
  w.Int(rejected);
  w.Key("total_proposals");
  w.Int(total);
  w.EndObject();
  return out;
}

// Puts one common prefix before whatever ReadProposal reports, be it broken JSON or a single bad
// field.
util::Result<Proposal> ParseProposal(std::string_view json) {
  auto p = ReadProposal(json);
  if (!p.ok()) return util::Errorf("ungueltiges Proposal: %w", p.error());
  return p;
}

// Signer and checker must build the same bytes, so a change here makes existing signatures fail.
// After the first line, a yes of "v1" with address "x" on "GOV-0001-ab" at second 5 reads
// "11:GOV-0001-ab,2:v1,1:x,true,5".
std::string GovernanceVoteSignText(std::string_view proposal_id, std::string_view validator,
                                   std::string_view address, bool choice, int64_t timestamp_unix) {
  std::string text = "zovuduv-gov-vote-v1\n";
  AppendLength(&text, proposal_id);
  AppendLength(&text, validator);
  AppendLength(&text, address);
  // The choice needs no length, being one of two fixed words closed by a comma, and the time needs
  // no terminator because it comes last.
  text += choice ? "true" : "false";
  text += ',';
  util::AppendDecimal(&text, timestamp_unix);
  return text;
}

// Reads digits up to the first other character, so "GOV-0042-ab12cd34" gives 42 and "GOV-x" gives
// nothing. Leading zeros don't matter.
std::optional<uint64_t> ProposalNumber(std::string_view id) {
  constexpr std::string_view kPrefix = "GOV-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  if (id.empty() || id[0] < '0' || id[0] > '9') return std::nullopt;
  uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') break;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the test itself can't overflow. For 18446744073709551616 the
    // last digit is 6 and the limit becomes 1844674407370955160; n is then 1844674407370955161,
    // one above it, and the id gets no number.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;  // no counter can reach it
    n = n * 10 + d;
  }
  return n;
}

Governance::Governance(GovernanceConfig config, util::Clock* clock)
    : clock_(clock != nullptr ? clock : &util::GetClock()), config_(config) {}

util::Result<Proposal> Governance::CreateProposal(const ProposalDraft& d) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  if (d.proposer_blocks < config_.min_blocks_to_propose) {
    return util::Errorf("mindestens %d geminte Blocks erforderlich (hat %d)",
                        config_.min_blocks_to_propose, d.proposer_blocks);
  }
  if (d.title.empty()) return util::Errorf("Titel erforderlich");
  // Imported proposals sit in the same map, so they count against their proposer just like those
  // created here.
  for (const auto& [id, p] : proposals_) {
    if (p.proposer != d.proposer) continue;
    if (p.status == kProposalActive) {
      return util::Errorf("bereits ein aktives Proposal vorhanden (ID: %s)", p.id);
    }
    // The cooldown runs from creation, not from the closing. With the defaults of 14 days of
    // voting and 24 hours of cooldown it matters only when a proposal closes early because all
    // expected voters have voted.
    const util::Nanos since = now - p.created_at;
    // A cooldown of zero or less switches the check off.
    if (config_.proposal_cooldown > util::Nanos::zero() && since < config_.proposal_cooldown) {
      // Positive here, since the condition above requires since to be the smaller one. 89 seconds
      // are shown as 1 minute and 90 seconds as 2.
      const util::Nanos left = config_.proposal_cooldown - since;
      // Half a minute rounds up.
      const auto minutes =
          std::chrono::floor<std::chrono::minutes>(left + std::chrono::seconds(30));
      return util::Errorf("Cooldown aktiv — naechstes Proposal in %s moeglich",
                          util::FormatDuration(minutes));
    }
  }

  Proposal p;
  // The separator keeps address, time and title apart in the digest input, which reads
  // address|nanoseconds|title.
  std::string digest_input = d.proposer_addr;
  digest_input += '|';
  util::AppendDecimal(&digest_input, UnixNanos(now));
  digest_input += '|';
  digest_input += d.title;
  // The number is padded to four digits but not cut: 7 gives "GOV-0007-" and 12345 keeps all five.
  // The map sorts ids as text, so number order and map order agree only while the digit counts are
  // equal.
  p.id = util::Format("GOV-%04d-%s", next_id_, util::Sha256Hex(digest_input).substr(0, 8));
  // Reached only after the checks have passed, so a refused draft uses up no number.
  ++next_id_;
  p.type = d.type;
  p.title = d.title;
  p.description = d.description;
  p.proposer = d.proposer;
  p.proposer_addr = d.proposer_addr;
  p.status = kProposalActive;
  p.created_at = now;
  // One block counts as one minute. The end is fixed at creation and stored with the proposal, not
  // worked out again at the tally.
  p.ends_at = now + std::chrono::minutes(config_.voting_duration_blocks);
  p.param_key = d.param_key;
  p.param_value = d.param_value;
  p.param_old = d.param_old;
  // The map keeps its own copy; later votes and status changes don't reach the one returned to the
  // caller.
  proposals_[p.id] = p;
  return p;
}

// The caller must hold the writer lock and have checked that the validator has no vote yet: a
// second call would replace the entry but add its weight and voter to the totals again.
void Governance::AddVote(Proposal* p, std::string_view validator, std::string_view address,
                         bool choice, uint64_t weight, util::WallTime timestamp) {
  // A voter with weight 0 still counts as 1, in the stored vote as well as in the totals.
  const uint64_t w = std::max<uint64_t>(weight, 1);
  p->votes[std::string(validator)] =
      Vote{std::string(validator), std::string(address), choice, w, timestamp};
  (choice ? p->yes_weight : p->no_weight) += w;
  ++p->total_voters;
}

util::Result<> Governance::CastVote(std::string_view id, std::string_view validator,
                                    std::string_view address, bool choice, uint64_t weight,
                                    const VoteSeal* seal) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  // The map of proposals has a transparent comparator and can be searched by string_view; the
  // votes map has not, hence the temporary strings below.
  const auto it = proposals_.find(id);
  if (it == proposals_.end()) return util::Errorf("Proposal %s nicht gefunden", id);
  Proposal& p = it->second;
  if (p.status != kProposalActive) {
    return util::Errorf("Proposal %s ist nicht mehr aktiv (Status: %s)", id, p.status);
  }
  // The status stays active until a tally runs, so an ended vote has to be caught by time as well.
  // A vote at exactly ends_at is still taken.
  if (now > p.ends_at) return util::Errorf("Abstimmung fuer Proposal %s ist abgelaufen", id);
  if (p.votes.contains(std::string(validator))) {
    return util::Errorf("Validator %s hat bereits abgestimmt", validator);
  }
  // A sealed vote keeps the second that was signed, because the signature covers it; the local
  // time would no longer match. The deadline check above uses the local clock in both cases.
  AddVote(&p, validator, address, choice, weight, seal != nullptr ? seal->timestamp : now);
  if (seal != nullptr) {
    // AddVote has just inserted this entry, so the lookup finds it and creates nothing.
    Vote& v = p.votes[std::string(validator)];
    v.public_key = seal->public_key;
    v.signature = seal->signature;
  }
  return util::Ok();
}

bool Governance::ImportProposal(const Proposal& p) {
  util::WriterLock lock(&mu_);
  // A known id is left untouched, so the votes and status gathered here are not overwritten by a
  // peer's copy.
  if (!proposals_.emplace(p.id, p).second) return false;
  // With the counter at 5, importing number 9 moves it to 10, and importing number 3 leaves it at
  // 5. An id without a readable number is stored all the same.
  if (const auto n = ProposalNumber(p.id); n && *n >= next_id_) next_id_ = *n + 1;
  return true;
}

bool Governance::ImportVote(std::string_view id, std::string_view validator,
                            std::string_view address, bool choice, uint64_t weight,
                            util::WallTime timestamp, std::string_view public_key,
                            std::string_view signature) {
  util::WriterLock lock(&mu_);
  const auto it = proposals_.find(id);
  // The first vote of a validator stands, so importing the same vote again changes neither the
  // entry nor the totals.
  if (it == proposals_.end() || it->second.votes.contains(std::string(validator))) return false;
  AddVote(&it->second, validator, address, choice, weight, timestamp);
  Vote& v = it->second.votes[std::string(validator)];
  v.public_key = std::string(public_key);
  v.signature = std::string(signature);
  return true;
}

std::vector<std::string> Governance::TallyProposals(int64_t expected_voters,
                                                    uint64_t total_weight) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const double quorum_raw =
      std::floor(static_cast<double>(total_weight) * config_.quorum_percent / 100);
  // A quorum of 33 percent of weight 1000 is 330; of weight 2 it would round down to 0 and is
  // raised to 1. This minimum also means that a proposal without votes expires before the division
  // below could divide by zero.
  const uint64_t quorum = quorum_raw < 1 ? 1 : static_cast<uint64_t>(quorum_raw);
  std::vector<std::string> passed;
  for (auto& [id, p] : proposals_) {
    // Closed proposals are never reopened, so an id is returned as passed by one tally only.
    if (p.status != kProposalActive) continue;
    const bool closes =
        now > p.ends_at || (expected_voters > 0 && p.total_voters >= expected_voters);
    // Either the time is over or enough voters have voted; an expected_voters of 0 or less leaves
    // only the time. Like CastVote, the test treats ends_at itself as still open.
    if (!closes) continue;
    const uint64_t total = p.yes_weight + p.no_weight;
    if (total < quorum) {
      p.status = kProposalExpired;
    } else if (static_cast<double>(p.yes_weight) / static_cast<double>(total) * 100 >=
               config_.pass_threshold_percent) {
      // The share is taken from the weight cast, not from total_weight. With the default of 66
      // percent, 3 yes to 1 no is 75 and passes, while 1 to 1 is 50 and is rejected.
      p.status = kProposalPassed;
      passed.push_back(id);
    } else {
      p.status = kProposalRejected;
    }
  }
  return passed;
}

std::optional<Proposal> Governance::GetProposal(std::string_view id) const {
  util::ReaderLock lock(&mu_);
  const auto it = proposals_.find(id);
  if (it == proposals_.end()) return std::nullopt;
  return it->second;
}

std::vector<Proposal> Governance::GetAllProposals() const {
  std::vector<Proposal> out;
  {
    // The lock covers only the copying; sorting works on the local copies and holds up no writer.
    util::ReaderLock lock(&mu_);
    for (const auto& [id, p] : proposals_) out.push_back(p);
  }
  // The map hands them out by id, so a stable sort keeps equal times in id order.
  std::stable_sort(out.begin(), out.end(), [](const Proposal& a, const Proposal& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

std::vector<Proposal> Governance::GetActiveProposals() const {
  util::ReaderLock lock(&mu_);
  std::vector<Proposal> out;
  for (const auto& [id, p] : proposals_) {
    // A proposal past its end is still listed until a tally has closed it.
    if (p.status == kProposalActive) out.push_back(p);
  }
  return out;
}

GovernanceStats Governance::Stats() const {
  util::ReaderLock lock(&mu_);
  GovernanceStats s;
  // The total and the counts are taken under one lock and so describe the same moment. A status
  // text other than the four known ones counts only in the total.
  s.total = static_cast<int64_t>(proposals_.size());
  for (const auto& [id, p] : proposals_) {
    if (p.status == kProposalActive) ++s.active;
    if (p.status == kProposalPassed) ++s.passed;
    if (p.status == kProposalRejected) ++s.rejected;
    if (p.status == kProposalExpired) ++s.expired;
  }
  s.config = config_;
  return s;
}

// The value is a view of the moment: another thread may create a proposal and use the number
// before the caller does.
uint64_t Governance::NextID() const {
  util::ReaderLock lock(&mu_);
  return next_id_;
}

GovernanceConfig Governance::Config() const {
  util::ReaderLock lock(&mu_);
  return config_;
}

}  // namespace zovuduv::consensus
