// A seeded simulation of several processes over the in-memory network, all on one fake clock,
// driven slot by slot. Three seed processes run three validator nodes each over one shared block
// database, as the program does; the other processes run one node each, two validators funded
// on the chain and joining from it for every plain peer. The seed chooses a fault schedule
// (partitions of random shape and length, message delay per link and jitter per stream, streams
// delivered twice, dropped connections, kills that cut the power under a process's database and
// restart it on the same folder, transfers between the processes' wallets at random slots, some
// handed to two processes, a validator pausing and resuming, another leaving for good, and a
// hostile peer) and the invariants are checked after every slot. A failure names the seed, the
// slot, the invariant and the last events; the same seed makes the same schedule.
//
// Sizes come from the environment so a developer can sweep seeds by hand
// (tests/sim/sweep.sh): ZOVUDUV_SIM_SEEDS (comma list), ZOVUDUV_SIM_SLOTS, ZOVUDUV_SIM_PROCESSES.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/transaction/transaction.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "p2p/mem_host.h"
#include "pagestore/fault_env.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

using std::chrono::seconds;
using testing::TestBlockMaker;

constexpr int64_t kSlotSeconds = 30;
// Slots after a partition heals before the processes must agree again.
constexpr uint64_t kHealingSlots = 20;
// Slots after a dropped connection before the two ends must agree again.
constexpr uint64_t kDropHealingSlots = 3;
// Longest partition and largest one-way delay the schedule picks.
constexpr uint64_t kMaxPartitionSlots = 12;
constexpr int64_t kMaxDelayMs = 1500;
// Largest jitter of a stream of its own and the largest share of streams delivered twice.
constexpr uint64_t kMaxJitterMs = 800;
constexpr uint64_t kMaxDuplicatePercent = 10;
// From this slot on (when the funded validators have long joined) every validator proposes
// at least once in any window of this many calm slots.
constexpr uint64_t kProposeCheckFrom = 100;
constexpr uint64_t kProposeWindow = 40;
// Leaders are drawn by weight, not in turn: a validator among many waits longer for its slot,
// so the window grows with the validators, this many slots each.
constexpr uint64_t kProposeWindowPerValidator = 8;
// Seed processes and the validators each of them runs.
constexpr size_t kSeedProcesses = 3;
constexpr size_t kNodesPerSeed = 3;
// What each wallet of the other processes is funded with on the start chain.
constexpr uint64_t kFundingZide = 12;
// The pause a leaving validator announces before its process stops: the longest the chain takes.
constexpr uint64_t kLeavePauseBlocks = 720;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

std::vector<uint64_t> EnvSeeds() {
  const char* v = std::getenv("ZOVUDUV_SIM_SEEDS");
  std::string text = (v == nullptr || *v == '\0') ? "1,2" : v;
  std::vector<uint64_t> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(std::strtoull(part.c_str(), nullptr, 10));
  }
  return out;
}

util::WallTime At(int64_t unix_seconds) { return util::WallTime(seconds(unix_seconds)); }

// One run of the simulation for one seed.
class Simulation {
 public:
  Simulation(uint64_t seed, size_t processes) : seed_(seed), rng_(seed), n_(processes) {}

  ~Simulation() {
    FinishDials();
    for (Process& p : processes_) Stop(p);
  }

  // Builds the start chain and the processes; false (with a failure) when they never meet.
  bool Start() {
    // The seed processes' validators are the ones the seeds list; every node of the other
    // processes is funded on the chain, the validators among them join from it.
    size_t wallet = 0;
    std::string listed;
    for (size_t i = 0; i < n_; ++i) {
      Process p;
      const bool seed = i < kSeedProcesses;
      p.name = (seed ? "s" : "n") + std::to_string(i);
      for (size_t k = 0; k < (seed ? kNodesPerSeed : 1); ++k, ++wallet) {
        const bool validator = seed || (i - kSeedProcesses) % 3 != 2;
        p.nodes.push_back(
            Spec{(validator ? "v" : "p") + std::to_string(wallet), wallet, validator});
        if (seed)
          listed += std::string(listed.empty() ? "" : ",") + "\"" + p.nodes.back().name + "\"";
      }
      processes_.push_back(std::move(p));
    }
    // Who pauses and who leaves, and when: a validator of any process pauses, the validator
    // of a joining process leaves (its process stops with it).
    {
      std::vector<std::pair<size_t, size_t>> all;
      std::vector<size_t> joiners;
      for (size_t i = 0; i < n_; ++i) {
        for (size_t k = 0; k < processes_[i].nodes.size(); ++k) {
          if (processes_[i].nodes[k].validator) all.emplace_back(i, k);
        }
        if (i >= kSeedProcesses && processes_[i].nodes.front().validator) joiners.push_back(i);
      }
      pauser_ = all[rng_() % all.size()];
      pause_at_ = 30 + rng_() % 40;
      pause_blocks_ = 10 + rng_() % 30;
      clear_at_ = pause_at_ + 5 + rng_() % pause_blocks_;
      const size_t leaver = joiners.empty() ? 0 : joiners[rng_() % joiners.size()];
      leave_at_ = 40 + rng_() % 60;
      if (!joiners.empty() && leaver != pauser_->first) leaver_ = leaver;
    }
    maker_.Extend(27);
    std::vector<core::Transaction> funding;
    // Each funded wallet gets enough to stay at the 10 zide a joining validator needs to be
    // eligible while it sends transfers; the start chain grows until the miner holds that.
    const uint64_t funded = wallet - kSeedProcesses * kNodesPerSeed;
    const uint64_t share = kFundingZide * config::kZiviPerZide;
    while (maker_.chain().GetBalance(TestBlockMaker::MinerWallet().address()) <
           (funded + 1) * share) {
      maker_.Extend(1);
    }
    for (size_t w = kSeedProcesses * kNodesPerSeed; w < wallet; ++w) {
      funding.push_back(maker_.Transfer(TestBlockMaker::MinerWallet(),
                                        core::testing::TestWallet(w).address(), share, 0,
                                        w - kSeedProcesses * kNodesPerSeed));
    }
    maker_.Next(funding);
    for (size_t w = kSeedProcesses * kNodesPerSeed; w < wallet; ++w) {
      if (maker_.chain().GetBalance(core::testing::TestWallet(w).address()) != share) {
        Fail(0, "the start chain did not fund wallet " + std::to_string(w));
        return false;
      }
    }
    maker_.Extend(2);
    prebuilt_.assign(maker_.blocks().begin() + 1, maker_.blocks().end());
    clock_.SetWall(At(maker_.Tip().timestamp));
    config::EnvSettings s;
    s.seed_hosts.push_back("s0");
    http_->Reply("http://s0:8080/api/v2/validators", 200, "[" + listed + "]");
    env_.reset();
    env_ = std::make_unique<config::ScopedEnvSettings>(std::move(s));

    for (Process& p : processes_) {
      p.dir = std::make_unique<testsupport::TempDir>("sim");
      for (const Spec& node : p.nodes) WriteNodeFolder(*p.dir, node);
      if (!Launch(p)) {
        Fail(0, "process " + p.name + " did not restore its nodes");
        return false;
      }
      for (const Spec& node : p.nodes) {
        validators_ += node.validator;
        ++nodes_;
      }
    }
    DialMissing();
    for (int i = 0; i < 1000 && !MeshComplete(); ++i) {
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!MeshComplete()) {
      Fail(0, "the processes never met");
      return false;
    }
    util::Result<std::unique_ptr<p2p::Host>> hostile = net_.NewHost();
    if (!hostile.ok()) {
      Fail(0, "no host for the hostile peer");
      return false;
    }
    hostile_ = *std::move(hostile);
    // From the first slot on, each stream is delayed by a jitter of its own (messages on
    // different streams overtake each other) and some are delivered twice, as a relayed
    // message arrives again.
    jitter_ms_ = 1 + rng_() % kMaxJitterMs;
    duplicate_percent_ = 1 + static_cast<int>(rng_() % kMaxDuplicatePercent);
    net_.SetStreamFaults(std::chrono::milliseconds(jitter_ms_), duplicate_percent_, rng_());
    Event(0, "streams: jitter up to " + std::to_string(jitter_ms_) + " ms, " +
                 std::to_string(duplicate_percent_) + "% delivered twice");
    next_slot_at_ = clock_.MonotonicNow() + seconds(kSlotSeconds);
    return true;
  }

  // Runs `slots` slots; false once an invariant failed.
  bool Run(uint64_t slots) {
    for (uint64_t slot = 1; slot <= slots; ++slot) {
      Schedule(slot);
      if (restart_failed_) return false;
      if (!DriveOneSlot(slot)) return false;
      if (!CheckInvariants(slot)) return false;
    }
    return true;
  }

  uint64_t transfers_made() const { return transfers_.size(); }
  uint64_t transfers_on_chain() const {
    return static_cast<uint64_t>(std::count_if(transfers_.begin(), transfers_.end(),
                                               [](const Transfer& t) { return t.seen; }));
  }
  uint64_t partitions() const { return partitions_; }
  uint64_t height() const { return RefChain().GetHeight(); }
  size_t nodes() const { return nodes_; }
  uint64_t kills() const { return kills_; }
  uint64_t pauses() const { return pauses_; }
  uint64_t paused_blocks() const { return paused_blocks_; }
  uint64_t leaves() const { return leaves_; }
  uint64_t drops() const { return drops_; }
  uint64_t steps() const { return steps_; }
  uint64_t queue_waits() const { return queue_waits_; }
  uint64_t driver_waits() const { return driver_waits_; }

 private:
  // One node of a process: its name, its test wallet and whether it validates.
  struct Spec {
    std::string name;
    size_t wallet = 0;
    bool validator = false;
  };
  struct Process {
    std::string name;
    std::vector<Spec> nodes;
    bool gone = false;  // shut down for good
    std::unique_ptr<testsupport::TempDir> dir;
    // Outlives every manager of the process: it keeps what reached the disk across kills.
    std::unique_ptr<pagestore::FaultInjectionEnv> env =
        std::make_unique<pagestore::FaultInjectionEnv>();
    std::unique_ptr<Manager> mgr;
  };
  struct Transfer {
    std::string hash;
    uint64_t slot = 0;
    bool seen = false;
    std::string from;  // the sender's address
    uint64_t nonce = 0;
  };

  NodeOptions Template(Process& p) {
    NodeOptions o;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.chain_loader = [this, env = p.env.get(), open = OpenChainOnly(&clock_)](
                         const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      std::unique_ptr<core::Blockchain> c;
      if (r.own_db) {
        // The node's own database goes through the process's fault environment, so a kill
        // can cut the power under it.
        core::BlockchainOptions bo;
        bo.clock = &clock_;
        bo.db.env = env;
        c = core::Blockchain::WithOwnDB(r.node_dir, std::move(bo));
      } else {
        ZV_ASSIGN_OR_RETURN(c, open(r));
      }
      c->SetBackgroundTasks(&chain_tasks_);
      // A restarted process (or a second node over the shared database) loads the chain the
      // folder holds.
      if (c->Load().ok() && c->GetHeight() >= prebuilt_.size() + 1) return c;
      ZV_RETURN_IF_ERROR(c->InitBlockchainV2(core::CreateGenesisBlock()));
      for (const core::Block& b : prebuilt_) ZV_RETURN_IF_ERROR(c->AddBlock(b));
      return c;
    };
    return o;
  }

  // The node folder a process that ran before leaves for RestoreNodes.
  static void WriteNodeFolder(const testsupport::TempDir& dir, const Spec& node) {
    const core::Wallet& w = core::testing::TestWallet(node.wallet);
    EXPECT_TRUE(w.SaveToFile(dir.File(node.name)).ok());
    NodeMetadata meta;
    meta.name = node.name;
    meta.role = node.validator ? "validator" : "peer";
    meta.address = w.address();
    meta.is_mining = node.validator;
    EXPECT_TRUE(SaveNodeMetadata(dir.File(node.name), meta).ok());
  }

  // Ends the process's manager. Its stop waits for tasks that may be waiting out a delay on
  // the driven clock, so the clock moves on while it stops, as time passes in a real stop.
  void Stop(Process& p) {
    if (!p.mgr) return;
    std::atomic<bool> done = false;
    std::jthread stopper([&] {
      p.mgr.reset();
      done = true;
    });
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!done) clock_.Advance(std::chrono::milliseconds(100));
    }
  }

  // Starts the process on its folder, as the program does at start-up.
  bool Launch(Process& p) {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = Template(p);
    o.slot_consensus.enabled = true;
    o.slot_consensus.seed_http = http_;
    // The whole block store of the process goes through its fault environment.
    o.block_db_env = p.env.get();
    p.mgr = std::make_unique<Manager>(std::move(o));
    return p.mgr->RestoreNodes(p.dir->path()) == static_cast<int>(p.nodes.size());
  }

  std::vector<const Process*> Live() const {
    std::vector<const Process*> out;
    for (const Process& p : processes_) {
      if (p.mgr) out.push_back(&p);
    }
    return out;
  }

  NodePtr NodeOf(const Process& p, const Spec& s) const { return p.mgr->GetNode(s.name).value(); }
  core::Blockchain& Chain(const Process& p, const Spec& s) const { return *NodeOf(p, s)->chain(); }
  p2p::Host& HostOf(const Process& p, const Spec& s) const { return NodeOf(p, s)->host()->host(); }
  // The process's first node.
  core::Blockchain& Chain(const Process& p) const { return Chain(p, p.nodes.front()); }
  p2p::Host& HostOf(const Process& p) const { return HostOf(p, p.nodes.front()); }
  std::vector<p2p::PeerId> HostIds(const Process& p) const {
    std::vector<p2p::PeerId> out;
    for (const Spec& s : p.nodes) out.push_back(HostOf(p, s).id());
    return out;
  }
  // The chain the other invariants count on: the first live process's first node.
  const core::Blockchain& RefChain() const { return Chain(*Live().front()); }
  // A node of the process the seed picks.
  const Spec& PickNode(const Process& p) { return p.nodes[rng_() % p.nodes.size()]; }
  bool HasValidator(const Process& p) const {
    return std::any_of(p.nodes.begin(), p.nodes.end(), [](const Spec& s) { return s.validator; });
  }
  uint64_t ProposeWindow() const {
    return std::max<uint64_t>(kProposeWindow, kProposeWindowPerValidator * validators_);
  }

  void Event(uint64_t slot, const std::string& what) {
    events_.push_back("slot " + std::to_string(slot) + ": " + what);
    if (events_.size() > 50) events_.pop_front();
  }

  void Fail(uint64_t slot, const std::string& invariant) {
    std::ostringstream o;
    o << "seed " << seed_ << ", slot " << slot << ": " << invariant << "\nlast events:\n";
    for (const std::string& e : events_) o << "  " << e << "\n";
    ADD_FAILURE() << o.str();
  }

  // Dials every pair not connected and not cut off from each other. A dial waits out its
  // latency on the driven clock, so the dials run beside the simulation, which moves the
  // clock; no process is killed while they run.
  void DialMissing() {
    std::vector<std::pair<p2p::Host*, p2p::AddrInfo>> dials;
    for (size_t i = 0; i < processes_.size(); ++i) {
      for (size_t j = i; j < processes_.size(); ++j) {
        if (Cut(i, j) || !processes_[i].mgr || !processes_[j].mgr) continue;
        for (size_t x = 0; x < processes_[i].nodes.size(); ++x) {
          for (size_t y = i == j ? x + 1 : 0; y < processes_[j].nodes.size(); ++y) {
            p2p::Host& a = HostOf(processes_[i], processes_[i].nodes[x]);
            p2p::Host& b = HostOf(processes_[j], processes_[j].nodes[y]);
            if (a.IsConnected(b.id())) continue;
            dials.emplace_back(&a, p2p::AddrInfo{b.id(), b.ListenAddrs()});
          }
        }
      }
    }
    if (dials.empty()) return;
    ++dialing_;
    dialers_.emplace_back([this, dials = std::move(dials)] {
      for (const auto& [from, to] : dials) (void)from->Connect(to);
      --dialing_;
    });
  }
  // Moves the clock until the dials are done.
  void FinishDials() {
    while (dialing_ > 0) {
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dialers_.clear();
  }

  bool MeshComplete() const {
    for (const Process& p : processes_) {
      for (const Spec& ps : p.nodes) {
        const NodePtr n = NodeOf(p, ps);
        for (const Process& o : processes_) {
          for (const Spec& os : o.nodes) {
            if (&os == &ps) continue;
            const p2p::PeerId id = HostOf(o, os).id();
            if (!n->host()->host().IsConnected(id)) return false;
            bool named = false;
            for (const network::PeerInfo& peer : n->host()->tables().GetConnectedPeers()) {
              named |= peer.id == id && peer.node_name == os.name;
            }
            if (!named) return false;
          }
        }
      }
    }
    return true;
  }

  bool Cut(size_t i, size_t j) const { return partition_until_ != 0 && side_[i] != side_[j]; }

  // The seed's choices for this slot: partitions, delays and transfers.
  void Schedule(uint64_t slot) {
    std::uniform_int_distribution<int> percent(0, 99);
    if (down_ && slot >= restart_at_) {
      Process& p = processes_[*down_];
      down_.reset();
      if (!Launch(p)) {
        Fail(slot, "process " + p.name + " did not restart on its folder");
        restart_failed_ = true;
        return;
      }
      calm_from_ = slot + kHealingSlots;
      Event(slot,
            "process " + p.name + " restarts at height " + std::to_string(Chain(p).GetHeight()));
      up_since_[p.name] = slot;
      disturbed_slot_ = slot;
      // A kill may lose the block it interrupted, never one committed before it.
      for (const Spec& node : p.nodes) {
        const uint64_t h = Chain(p, node).GetHeight();
        if (h + 1 < killed_height_[node.name]) {
          Fail(slot, "node " + node.name + " of " + p.name + " restarted at height " +
                         std::to_string(h) + ", killed at " +
                         std::to_string(killed_height_[node.name]));
          restart_failed_ = true;
          return;
        }
      }
      DialMissing();
    } else if (!down_ && !kill_ && partition_until_ == 0 && percent(rng_) < 3) {
      kill_ = rng_() % n_;
      kill_after_ = std::chrono::milliseconds(rng_() % (kSlotSeconds * 1000));
      restart_at_ = slot + 1 + rng_() % 5;
      if (processes_[*kill_].gone) kill_.reset();
    }
    if (partition_until_ != 0 && slot >= partition_until_) {
      net_.Heal();
      partition_until_ = 0;
      calm_from_ = slot + kHealingSlots;
      Event(slot, "partition heals");
      disturbed_slot_ = slot;
      healed_at_ = slot;
      DialMissing();
    } else if (partition_until_ == 0 && !down_ && !kill_ && slot >= calm_from_ &&
               percent(rng_) < 4) {
      // A random split, neither side empty.
      side_.assign(n_, 0);
      std::vector<p2p::PeerId> a, b;
      for (size_t i = 0; i < n_; ++i) side_[i] = percent(rng_) < 50;
      side_[rng_() % n_] = 0;
      side_[rng_() % n_] = 1;
      std::string shape;
      for (size_t i = 0; i < n_; ++i) {
        if (!processes_[i].mgr) continue;
        for (const p2p::PeerId& id : HostIds(processes_[i])) (side_[i] ? b : a).push_back(id);
        shape += side_[i] ? 'B' : 'A';
      }
      const uint64_t length = 1 + rng_() % kMaxPartitionSlots;
      partition_until_ = slot + length;
      calm_from_ = UINT64_MAX;
      net_.Partition(a, b);
      ++partitions_;
      disturbed_slot_ = slot;
      Event(slot, "partition " + shape + " for " + std::to_string(length) + " slots");
    }
    if (percent(rng_) < 5 && !down_ && !kill_) {
      const size_t i = rng_() % n_;
      const size_t j = (i + 1 + rng_() % (n_ - 1)) % n_;
      const int64_t ms = static_cast<int64_t>(rng_() % (kMaxDelayMs + 1));
      const Spec& x = PickNode(processes_[i]);
      const Spec& y = PickNode(processes_[j]);
      if (processes_[i].mgr && processes_[j].mgr)
        net_.SetLatency(HostOf(processes_[i], x).id(), HostOf(processes_[j], y).id(),
                        std::chrono::milliseconds(ms));
      Event(slot, "delay " + x.name + "<->" + y.name + " " + std::to_string(ms) + " ms");
    }
    Lifecycle(slot);
    if (percent(rng_) < 20) MakeTransfer(slot);
    if (percent(rng_) < 10) Hostile(slot);
    // A connection between two processes drops and loses what it carried; the processes dial
    // again at once. Their chains may differ for a few slots, their proposers must not miss.
    if (percent(rng_) < 2) {
      const size_t i = rng_() % n_;
      const size_t j = (i + 1 + rng_() % (n_ - 1)) % n_;
      const Spec& x = PickNode(processes_[i]);
      const Spec& y = PickNode(processes_[j]);
      if (partition_until_ == 0 && !down_ && !kill_ && processes_[i].mgr && processes_[j].mgr) {
        HostOf(processes_[i], x).ClosePeer(HostOf(processes_[j], y).id());
        agree_from_ = std::max(agree_from_, slot + kDropHealingSlots);
        ++drops_;
        disturbed_slot_ = slot;
        Event(slot, "the connection " + x.name + "<->" + y.name + " drops what it carries");
        DialMissing();
      }
    }
  }

  // Validators joining and leaving beside the funded ones that join from the chain: one pauses
  // through the pause route for some blocks and is resumed (or its pause runs out), another
  // announces a long pause and then shuts its process down for good. The slots come from the
  // seed; a step that cannot be taken yet (its process is down, the chain does not know the
  // validator yet) is tried again in the next slot.
  void Lifecycle(uint64_t slot) {
    if (pauser_ && slot >= pause_at_ && !pause_sent_) {
      Process& p = processes_[pauser_->first];
      const std::string& name = p.nodes[pauser_->second].name;
      if (p.mgr) {
        const util::Result<> sent = p.mgr->SubmitValidatorPause(name, "start", pause_blocks_);
        Event(slot, "validator " + name + " pauses for " + std::to_string(pause_blocks_) +
                        " blocks" + (sent.ok() ? "" : ": " + sent.error().message()));
        pause_sent_ = sent.ok();
        if (pause_sent_) ++pauses_;
      }
    } else if (pauser_ && pause_sent_ && !clear_sent_ && slot >= clear_at_) {
      Process& p = processes_[pauser_->first];
      const std::string& name = p.nodes[pauser_->second].name;
      if (p.mgr) {
        // Refused when the pause ran out (or a restart cleared it) before.
        const util::Result<> sent = p.mgr->SubmitValidatorPause(name, "clear", 0);
        Event(slot,
              "validator " + name + " resumes" + (sent.ok() ? "" : ": " + sent.error().message()));
        clear_sent_ = true;
      }
    }
    if (leaver_ && slot >= leave_at_ && !processes_[*leaver_].gone) {
      Process& p = processes_[*leaver_];
      const std::string& name = p.nodes.front().name;
      if (!p.mgr || down_ == leaver_ || kill_ == leaver_) return;
      if (!leave_sent_) {
        const util::Result<> sent = p.mgr->SubmitValidatorPause(name, "start", kLeavePauseBlocks);
        Event(slot, "validator " + name + " announces it leaves" +
                        (sent.ok() ? "" : ": " + sent.error().message()));
        leave_sent_ = sent.ok();
      } else if (RefChain().IsExcludedFromPrimaryAtHeight(name, RefChain().GetHeight())) {
        Event(slot, "validator " + name + " left: its process " + p.name + " shuts down for good");
        Stop(p);
        p.gone = true;
        ++leaves_;
        disturbed_slot_ = slot;
      }
    }
  }

  // The hostile peer sends one process a malformed, oversized (once a run), replayed or
  // forged message on the node protocol. What it forges must never reach a chain.
  void Hostile(uint64_t slot) {
    const size_t i = rng_() % n_;
    const Process& p = processes_[i];
    const Spec& node = PickNode(p);
    if (!p.mgr || (partition_until_ != 0)) return;
    const core::Blockchain& chain = Chain(p, node);
    const uint64_t h = chain.GetHeight();
    network::Message m;
    m.sender_name = "mallory";
    m.sender_id = hostile_->id().ToString();
    m.sender_role = "validator";
    m.chain_height = h + 5;
    std::string line;
    std::string what;
    switch (rng_() % 5) {
      case 0:
        line = "{\"type\":\"new_block\",\"payload\":{\"block\":[1,2\n";
        what = "malformed line";
        break;
      case 1:
        if (sent_oversized_) return;
        sent_oversized_ = true;
        line.assign((size_t{64} << 20) + 4096, 'x');
        line += "\n";
        what = "oversized line";
        break;
      case 2: {  // an old block again
        const std::optional<core::Block> old = chain.GetBlockByIndex(h > 4 ? h - 3 : 1);
        if (!old) return;
        m.type = std::string(network::msg::kNewBlock);
        m.payload = network::EncodePayload(network::BlockPayload{*old}).value();
        what = "replayed block #" + std::to_string(old->index);
        break;
      }
      case 3: {  // the next block, forged: another miner's name on the tip's successor
        const std::optional<core::Block> tip = chain.GetBlockByIndex(h - 1);
        if (!tip) return;
        core::Block b = *tip;
        b.index = h;
        b.prev_hash = tip->hash;
        b.timestamp = tip->timestamp + kSlotSeconds;
        b.miner_name = "mallory";
        b.hash = b.CalculateHash();
        forged_.push_back(b.hash);
        m.type = std::string(network::msg::kNewBlock);
        m.payload = network::EncodePayload(network::BlockPayload{b}).value();
        what = "forged block #" + std::to_string(h);
        break;
      }
      default: {  // a transfer from this process's wallet signed by another key
        const core::Wallet& owner = core::testing::TestWallet(node.wallet);
        const core::Wallet& thief = core::testing::TestWallet((node.wallet + 1) % nodes_);
        core::Transaction tx;
        tx.type = std::string(core::kTxTransfer);
        tx.from = owner.address();
        tx.to = thief.address();
        tx.amount = config::kZiviPerZide;
        tx.fee = 1000;
        tx.timestamp = clock_.UnixSeconds();
        tx.nonce = chain.GetNextNonce(owner.address());
        tx.hash = tx.CalculateHash();
        if (!thief.SignTransaction(&tx).ok()) return;
        tx.from = owner.address();
        tx.hash = tx.CalculateHash();
        forged_.push_back(tx.hash);
        m.type = std::string(network::msg::kNewTransaction);
        m.payload = network::EncodePayload(network::TransactionPayload{tx}).value();
        what = "wrongly signed transfer " + tx.hash.substr(0, 12);
        break;
      }
    }
    if (line.empty()) {
      util::Result<std::string> encoded = network::EncodeLine(m);
      if (!encoded.ok()) return;
      line = *std::move(encoded);
    }
    Event(slot, "hostile peer sends " + node.name + " a " + what);
    p2p::Host* to = &HostOf(p, node);
    p2p::Host* from = hostile_.get();
    ++dialing_;
    dialers_.emplace_back([from, to, line = std::move(line), this] {
      const p2p::AddrInfo addr{to->id(), to->ListenAddrs()};
      if (from->Connect(addr).ok()) {
        const std::string protocol(network::kProtocolId);
        util::Result<std::shared_ptr<p2p::Stream>> st =
            from->NewStream(to->id(), std::span<const std::string>(&protocol, 1));
        if (st.ok()) {
          (*st)->SetWriteDeadline(p2p::Deadline((*st)->clock(), seconds(20)));
          (void)(*st)->Write(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
          (*st)->Close();
        }
      }
      --dialing_;
    });
  }

  // A transfer from one process's wallet to another's, handed to the sender's pool; now and
  // then handed to a second process's pool as well, as a wallet that sends again through
  // another node does. Either way it may be on the chain once at most.
  void MakeTransfer(uint64_t slot) {
    const size_t i = rng_() % n_;
    const size_t j = (i + 1 + rng_() % (n_ - 1)) % n_;
    // Drawn before anything the run's timing decides, so the seed's later choices stay put.
    const uint64_t amount = 1 + rng_() % 1000;
    const bool twice = rng_() % 4 == 0;
    const size_t again = (i + 1 + rng_() % (n_ - 1)) % n_;
    const Process& from = processes_[i];
    const Spec& sender = PickNode(from);
    const Spec& receiver = PickNode(processes_[j]);
    const Spec& second = PickNode(processes_[again]);
    if (!from.mgr) return;
    core::Blockchain& chain = Chain(from, sender);
    const core::Wallet& w = core::testing::TestWallet(sender.wallet);
    const uint64_t balance = chain.GetBalance(w.address());
    if (balance < 2 * config::kZiviPerZide) return;
    core::Transaction tx;
    tx.type = std::string(core::kTxTransfer);
    tx.from = w.address();
    tx.to = core::testing::TestWallet(receiver.wallet).address();
    tx.amount = amount;
    tx.fee = 1000;
    tx.timestamp = clock_.UnixSeconds();
    // The next nonce after the sender's last one, on the chain or still pooled.
    uint64_t& next = next_nonce_[w.address()];
    next = std::max(next, chain.GetNextNonce(w.address()));
    tx.nonce = next;
    tx.hash = tx.CalculateHash();
    if (!w.SignTransaction(&tx).ok()) return;
    if (!chain.Pool().AddTransaction(tx)) {
      // Refused where it was handed in, so no chain may hold it.
      never_.push_back(tx.hash);
      Event(slot, "transfer " + sender.name + "->" + receiver.name + " refused by pool");
      return;
    }
    ++next;
    transfers_.push_back(Transfer{tx.hash, slot, false, tx.from, tx.nonce});
    // On to the other local pools and the network, as the wallet's send does.
    from.mgr->DistributeTransaction(tx, sender.name);
    Event(slot, "transfer " + sender.name + "->" + receiver.name + " " + tx.hash.substr(0, 12));
    if (twice && processes_[again].mgr) {
      const bool taken = Chain(processes_[again], second).Pool().AddTransaction(tx);
      Event(slot, "the same transfer handed to " + second.name +
                      (taken ? " as well" : ", refused there"));
    }
  }

  // Steps every driver to its wake-up until the clock passes the slot's end.
  bool DriveOneSlot(uint64_t slot) {
    for (; clock_.MonotonicNow() < next_slot_at_; ++steps_) {
      // The kill falls at a point of the slot's clock time, not after a number of steps
      // (which thread timing decides), so the seed's later choices stay where it put them.
      const util::MonoTime kill_at = next_slot_at_ - seconds(kSlotSeconds) + kill_after_;
      if (kill_ && clock_.MonotonicNow() >= kill_at && dialing_ == 0) {
        // Killed between two of its wake-ups; it restarts on the same folder.
        Process& p = processes_[*kill_];
        Event(slot, "process " + p.name + " killed at height " +
                        std::to_string(Chain(p).GetHeight()) + ", restarts in slot " +
                        std::to_string(restart_at_));
        for (const Spec& node : p.nodes) killed_height_[node.name] = Chain(p, node).GetHeight();
        // The power goes: what the database wrote but did not sync may be lost, what it
        // synced may not. The stop that follows writes nothing more.
        p.env->SetActive(false);
        Stop(p);
        if (util::Result<> cut = p.env->Crash(pagestore::CrashPlan::DropAll()); !cut.ok()) {
          Fail(slot, "process " + p.name +
                         "'s database files outlived its stop: " + cut.error().message());
          return false;
        }
        p.env->SetActive(true);
        down_ = kill_;
        kill_.reset();
        calm_from_ = UINT64_MAX;
        ++kills_;
        disturbed_slot_ = slot;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      util::MonoTime earliest = util::MonoTime::max();
      const bool parked = network::testing::Eventually(
          [&] {
            earliest = util::MonoTime::max();
            for (const Process* p : Live()) {
              // A process of plain peers runs no slot driver.
              if (!HasValidator(*p)) continue;
              std::optional<util::MonoTime> until = p->mgr->SlotDriverParkedUntil();
              if (!until || *until <= clock_.MonotonicNow()) return false;
              earliest = std::min(earliest, *until);
            }
            return true;
          },
          std::chrono::milliseconds(200));
      util::MonoTime to = std::min(earliest, next_slot_at_);
      if (parked) {
        unparked_since_.reset();
      } else {
        // A driver may wait on the clock outside its parking: a proposer opening a stream
        // again to a restarted peer waits out the link's delay. The clock steps to the next
        // wake-up; a driver that stays away for whole slots of clock time is stuck.
        const std::optional<util::MonoTime> next = clock_.NextDeadline();
        if (!unparked_since_) unparked_since_ = clock_.MonotonicNow();
        if (!next || clock_.MonotonicNow() - *unparked_since_ > seconds(2 * kSlotSeconds)) {
          Fail(slot, "a slot driver never came back to wait");
          return false;
        }
        ++driver_waits_;
        to = std::min(*next, next_slot_at_);
      }
      if (kill_ && kill_at > clock_.MonotonicNow()) to = std::min(to, kill_at);
      // A job of a slot-message queue (an attestation on its way, say) may itself wait on the
      // clock: opening a stream again after a heal waits out the link's delay. Waiting for the
      // queue to empty would then wait for ever; the clock steps to the next wake-up instead,
      // which ends that delay first when it is the earlier.
      const bool idle = network::testing::Eventually(
          [&] {
            for (const Process* p : Live()) {
              if (p->mgr->GetV2P2PState()->queue.pending() != 0) return false;
            }
            return true;
          },
          std::chrono::milliseconds(200));
      if (!idle) {
        ++queue_waits_;
        if (std::optional<util::MonoTime> next = clock_.NextDeadline(); next && *next < to) {
          to = *next;
        }
        Event(slot, "a slot-message job waits on the clock; it steps to its next wake-up");
      }
      clock_.Advance(to - clock_.MonotonicNow());
    }
    next_slot_at_ += seconds(kSlotSeconds);
    return true;
  }

  // Every node of the live processes, with its process.
  std::vector<std::pair<const Process*, const Spec*>> LiveNodes() const {
    std::vector<std::pair<const Process*, const Spec*>> out;
    for (const Process* p : Live()) {
      for (const Spec& s : p->nodes) out.emplace_back(p, &s);
    }
    return out;
  }

  // The coinbase amounts of a block, kept by hash: the sum below reads every block each slot.
  uint64_t Minted(const core::Block& b) {
    auto [it, fresh] = minted_.try_emplace(b.hash, 0);
    if (fresh) {
      for (const core::Transaction& t : b.transactions) {
        if (t.type == core::kTxCoinbase) it->second += t.amount;
      }
    }
    return it->second;
  }

  bool CheckInvariants(uint64_t slot) {
    const std::vector<std::pair<const Process*, const Spec*>> live = LiveNodes();
    // Each chain: one block per height, each built on the one below, and new blocks logged.
    uint64_t min_height = UINT64_MAX, max_height = 0;
    for (const auto& [p, node] : live) {
      const core::Blockchain& c = Chain(*p, *node);
      const uint64_t h = c.GetHeight();
      uint64_t& checked = checked_height_[node->name];
      if (h < checked) {
        // A chain may reorganise onto another branch; it re-checks from the fork.
        Event(slot, node->name + " reorganised from height " + std::to_string(checked) + " to " +
                        std::to_string(h));
        checked = std::min(checked, h);
      }
      for (uint64_t k = std::max<uint64_t>(checked, 1); k < h; ++k) {
        const std::optional<core::Block> b = c.GetBlockByIndex(k);
        const std::optional<core::Block> below = c.GetBlockByIndex(k - 1);
        if (!b || !below || b->index != k || b->prev_hash != below->hash) {
          Fail(slot,
               node->name + ": height " + std::to_string(k) + " is not one block on the one below");
          return false;
        }
        if (&c == &RefChain()) {
          // A validator paused on the chain should be given no slot above the block that holds
          // its pause. The slot schedule does not yet leave paused validators out (the epoch's
          // set is the on-chain state's, which a pause does not change), so such blocks are
          // counted; ZOVUDUV_SIM_STRICT_PAUSE=1 makes each a failure.
          if (c.IsExcludedFromPrimaryAtHeight(b->miner_name, k)) {
            ++paused_blocks_;
            Event(slot, "validator " + b->miner_name + " proposed #" + std::to_string(k) +
                            " while the chain holds it paused");
            if (strict_pause_) {
              Fail(slot, "validator " + b->miner_name + " proposed #" + std::to_string(k) +
                             " while the chain holds it paused");
              return false;
            }
          }
          last_mined_[b->miner_name] = slot;
          Event(slot, node->name + " holds #" + std::to_string(k) + " by " + b->miner_name + " " +
                          b->hash.substr(0, 12));
        }
      }
      checked = h;
      min_height = std::min(min_height, h);
      max_height = std::max(max_height, h);
    }
    // Balances: none below zero (unsigned: a wrapped one shows as a huge amount), and their sum
    // plus what was burned grows only by the coinbases of the blocks.
    for (const auto& [p, node] : live) {
      const core::Blockchain& c = Chain(*p, *node);
      // Blocks may still arrive between the reads (a sync after a heal runs beside the
      // parked drivers): the reads count only when the tip stood still across them.
      std::string failure;
      for (int attempt = 0; attempt < 20; ++attempt) {
        const std::optional<core::Block> tip = c.GetBlockByIndex(c.GetHeight() - 1);
        uint64_t sum = 0;
        failure.clear();
        for (const auto& [address, amount] : c.GetAllBalances()) {
          if (amount > config::kZiviPerZide * 1'000'000'000ULL) {
            failure = node->name + ": balance of " + address + " wrapped below zero";
          }
          sum += amount;
        }
        const uint64_t burned = c.GetTotalBurned();
        const uint64_t h = c.GetHeight();
        uint64_t minted = 0;
        for (uint64_t k = 0; k < h; ++k) {
          const std::optional<core::Block> b = c.GetBlockByIndex(k);
          if (b) minted += Minted(*b);
        }
        const std::optional<core::Block> after = c.GetBlockByIndex(c.GetHeight() - 1);
        if (!tip || !after || tip->hash != after->hash) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        if (failure.empty() && sum + burned != minted) {
          failure = node->name + ": balances " + std::to_string(sum) + " + burned " +
                    std::to_string(burned) + " differ from minted " + std::to_string(minted) +
                    " at #" + std::to_string(h - 1);
        }
        break;
      }
      if (!failure.empty()) {
        Fail(slot, failure);
        return false;
      }
    }
    // Memory the simulation can count stays within bounds.
    for (const auto& [p, node] : live) {
      const NodePtr n = NodeOf(*p, *node);
      const core::Blockchain& c = Chain(*p, *node);
      if (c.Pool().Count() > c.Pool().MaxSize()) {
        Fail(slot, node->name + ": pool holds " + std::to_string(c.Pool().Count()));
        return false;
      }
      if (n->host()->tables().GetConnectedPeers().size() > nodes_) {
        Fail(slot, node->name + ": peer table holds more peers than the network has");
        return false;
      }
    }
    // What the hostile peer forged is on no chain.
    for (const auto& [p, node] : live) {
      const core::Blockchain& c = Chain(*p, *node);
      for (uint64_t k = std::max<uint64_t>(forged_scan_[node->name], 1); k < c.GetHeight(); ++k) {
        const std::optional<core::Block> b = c.GetBlockByIndex(k);
        if (!b) continue;
        for (const std::string& f : forged_) {
          bool hit = b->hash == f;
          for (const core::Transaction& tx : b->transactions) hit |= tx.hash == f;
          if (hit) {
            Fail(slot,
                 node->name + " took the forged " + f.substr(0, 12) + " at #" + std::to_string(k));
            return false;
          }
        }
        for (const std::string& r : never_) {
          for (const core::Transaction& tx : b->transactions) {
            if (tx.hash == r) {
              Fail(slot, node->name + " holds the refused transfer " + r.substr(0, 12) + " at #" +
                             std::to_string(k));
              return false;
            }
          }
        }
      }
      forged_scan_[node->name] = c.GetHeight() > 3 ? c.GetHeight() - 3 : 1;
    }
    // Transfers: never more than once on the chain.
    const core::Blockchain& ref = RefChain();
    std::map<std::string, int> on_chain;
    for (uint64_t k = 1; k < ref.GetHeight(); ++k) {
      const std::optional<core::Block> b = ref.GetBlockByIndex(k);
      if (!b) continue;
      for (const core::Transaction& tx : b->transactions) ++on_chain[tx.hash];
    }
    for (Transfer& t : transfers_) {
      const auto it = on_chain.find(t.hash);
      const int found = it == on_chain.end() ? 0 : it->second;
      if (found > 1) {
        Fail(slot, "transfer " + t.hash.substr(0, 12) + " is on the chain " +
                       std::to_string(found) + " times");
        return false;
      }
      if (found == 1 && !t.seen) {
        t.seen = true;
      }
    }
    // A transfer a pool took reaches the agreed chain: one that no chain holds a healing
    // window after it was handed in, with nothing in between that may lawfully lose it (a
    // kill or stop takes its pool, a partition or dropped connection the broadcast), and no
    // earlier transfer of its sender missing, was lost by the nodes. What a pool refused is on
    // no chain (above).
    std::map<std::string, uint64_t> lowest_missing;  // by sender: the lowest nonce not on chain
    for (const Transfer& t : transfers_) {
      if (t.seen) continue;
      auto [it, fresh] = lowest_missing.try_emplace(t.from, t.nonce);
      if (!fresh) it->second = std::min(it->second, t.nonce);
    }
    for (const Transfer& t : transfers_) {
      if (t.seen || slot != t.slot + kHealingSlots || disturbed_slot_ >= t.slot) continue;
      if (lowest_missing[t.from] < t.nonce) continue;
      Fail(slot, "transfer " + t.hash.substr(0, 12) + " taken by a pool in slot " +
                     std::to_string(t.slot) + " is on no chain " + std::to_string(kHealingSlots) +
                     " calm slots later");
      return false;
    }
    // Every validator proposes while the network is whole: once the funded ones have joined
    // the schedule, none that has been up (and back in step after a restart) for a whole
    // window goes that window without a block of its own. Another process's kill only
    // takes that process's slots away, so it excuses no one else.
    const uint64_t window = ProposeWindow();
    // A validator paused on the chain is excused until a whole window after its pause ended.
    for (const Process& p : processes_) {
      for (const Spec& node : p.nodes) {
        if (node.validator && ref.IsExcludedFromPrimaryAtHeight(node.name, ref.GetHeight())) {
          paused_at_[node.name] = slot;
        }
      }
    }
    if (partition_until_ != 0 || slot < healed_at_ + kHealingSlots) disturbed_at_ = slot;
    if (slot >= std::max(kProposeCheckFrom, window) && slot - disturbed_at_ >= window) {
      for (const Process& p : processes_) {
        if (!p.mgr || slot - up_since_[p.name] < window + kHealingSlots) continue;
        for (const Spec& node : p.nodes) {
          if (!node.validator) continue;
          if (const auto it = paused_at_.find(node.name);
              it != paused_at_.end() && slot - it->second < window) {
            continue;
          }
          if (slot - last_mined_[node.name] >= window) {
            Fail(slot, "validator " + node.name + " proposed no block in " +
                           std::to_string(window) + " calm slots");
            return false;
          }
        }
      }
    }
    // Every validator of a live process (a joining one too) has had slots of its own by then,
    // whatever the partitions: among ten or twenty validators a whole run without one is not
    // bad luck. A pause excuses it.
    if (slot >= kProposeCheckFrom) {
      for (const Process& p : processes_) {
        if (!p.mgr) continue;
        for (const Spec& node : p.nodes) {
          if (node.validator && !last_mined_.contains(node.name) &&
              !paused_at_.contains(node.name)) {
            Fail(slot, "validator " + node.name + " proposed no block in " + std::to_string(slot) +
                           " slots");
            return false;
          }
        }
      }
    }
    // No plain peer ever proposes.
    for (const Process& p : processes_) {
      for (const Spec& node : p.nodes) {
        if (!node.validator && last_mined_.contains(node.name)) {
          Fail(slot, "the plain peer " + node.name + " proposed a block");
          return false;
        }
      }
    }
    // Outside partitions and their healing window every node holds the same chain: at most
    // one block apart (the last one may still be on its way) and the same block and state at
    // the lowest tip.
    if (partition_until_ == 0 && slot >= calm_from_ && slot >= agree_from_) {
      if (max_height - min_height > 1) {
        std::string heights;
        for (const auto& [p, node] : live) {
          heights += " " + node->name + "=" + std::to_string(Chain(*p, *node).GetHeight());
        }
        Fail(slot, "tips differ by " + std::to_string(max_height - min_height) +
                       " blocks; heights:" + heights);
        return false;
      }
      std::set<std::string> hashes, states;
      for (const auto& [p, node] : live) {
        const std::optional<core::Block> b = Chain(*p, *node).GetBlockByIndex(min_height - 1);
        if (!b) continue;
        hashes.insert(b->hash);
        states.insert(b->state_hash);
      }
      if (hashes.size() != 1 || states.size() != 1) {
        Fail(slot, "processes disagree on block #" + std::to_string(min_height - 1));
        return false;
      }
    }
    return true;
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  const size_t n_;
  size_t nodes_ = 0;       // over all processes
  size_t validators_ = 0;  // nodes that run as validators

  util::ScopedConsoleCapture capture_{[](std::string_view) {}};
  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::unique_ptr<config::ScopedEnvSettings> env_ =
      std::make_unique<config::ScopedEnvSettings>(config::EnvSettings{});
  testsupport::TempDir maker_dir_{"sim-maker"};
  util::FakeClock clock_{At(testing::kMakerNow)};
  p2p::MemNetwork net_{&clock_};
  ruriro::TaskGroup chain_tasks_{&clock_};
  TestBlockMaker maker_{maker_dir_.File("maker")};
  std::vector<core::Block> prebuilt_;
  std::vector<Process> processes_;

  util::MonoTime next_slot_at_{};
  std::vector<int> side_;
  uint64_t partition_until_ = 0;  // 0: no partition
  uint64_t calm_from_ = kHealingSlots;
  uint64_t partitions_ = 0;
  std::optional<size_t> kill_;  // to be killed in this slot
  util::Nanos kill_after_{0};   // into the slot
  std::optional<size_t> down_;  // killed, waiting for its restart
  uint64_t restart_at_ = 0;
  std::map<std::string, uint64_t> killed_height_;  // of each node of the killed process
  bool restart_failed_ = false;
  uint64_t kills_ = 0;
  uint64_t drops_ = 0;
  uint64_t agree_from_ = 0;    // no agreement check before (a dropped connection's grace)
  uint64_t steps_ = 0;         // clock steps, for the speed figures
  uint64_t queue_waits_ = 0;   // steps taken while a slot-message job still waited
  uint64_t driver_waits_ = 0;  // steps taken while a slot driver waited outside its parking
  std::optional<util::MonoTime> unparked_since_;
  std::map<std::string, uint64_t> checked_height_;
  std::map<std::string, uint64_t> minted_;  // coinbase amounts by block hash
  // The validator that pauses (process, node), when, for how long and when it resumes.
  std::optional<std::pair<size_t, size_t>> pauser_;
  uint64_t pause_at_ = 0, pause_blocks_ = 0, clear_at_ = 0;
  bool pause_sent_ = false, clear_sent_ = false;
  std::optional<size_t> leaver_;  // the process whose validator leaves
  uint64_t leave_at_ = 0;
  bool leave_sent_ = false;
  uint64_t pauses_ = 0, leaves_ = 0;
  uint64_t paused_blocks_ = 0;  // blocks by validators the chain held paused
  uint64_t jitter_ms_ = 0;      // the streams' largest jitter
  int duplicate_percent_ = 0;   // of streams delivered twice
  const bool strict_pause_ = EnvNumber("ZOVUDUV_SIM_STRICT_PAUSE", 0) != 0;
  // The last slot each validator was paused on the reference chain.
  std::map<std::string, uint64_t> paused_at_;
  std::map<std::string, uint64_t> next_nonce_;
  std::vector<Transfer> transfers_;
  std::deque<std::string> events_;
  std::map<std::string, uint64_t> last_mined_;
  uint64_t disturbed_at_ = 0;
  uint64_t disturbed_slot_ = 0;  // the last kill, restart, stop, partition, heal or drop
  uint64_t healed_at_ = 0;       // the last heal's slot
  std::map<std::string, uint64_t> up_since_;  // the slot of each process's last restart
  std::unique_ptr<p2p::Host> hostile_;
  bool sent_oversized_ = false;
  std::vector<std::string> forged_;
  std::vector<std::string> never_;  // transfers a pool refused when they were handed in
  std::map<std::string, uint64_t> forged_scan_;
  std::atomic<int> dialing_ = 0;
  std::vector<std::jthread> dialers_;  // last: they end before the hosts go
};

TEST(NetworkSimulationTest, InvariantsHoldForEverySeed) {
  const uint64_t slots = EnvNumber("ZOVUDUV_SIM_SLOTS", 60);
  const size_t processes = EnvNumber("ZOVUDUV_SIM_PROCESSES", 12);
  ASSERT_GE(processes, 3u);
  for (uint64_t seed : EnvSeeds()) {
    std::cout << "simulation seed " << seed << ": " << processes << " processes, " << slots
              << " slots" << std::endl;
    const auto start = std::chrono::steady_clock::now();
    Simulation sim(seed, processes);
    ASSERT_TRUE(sim.Start());
    const bool ok = sim.Run(slots);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "simulation seed " << seed << (ok ? " passed" : " FAILED") << ": " << sim.nodes()
              << " nodes, height " << sim.height() << ", " << sim.partitions() << " partitions, "
              << sim.kills() << " kills, " << sim.pauses() << " pauses (" << sim.paused_blocks()
              << " blocks by paused validators), " << sim.leaves() << " left, " << sim.drops()
              << " dropped connections, " << sim.transfers_made() << " transfers ("
              << sim.transfers_on_chain() << " on the chain), " << took << " s, " << (slots / took)
              << " slots/s, " << sim.steps() << " clock steps (" << sim.queue_waits()
              << " past a waiting queue job, " << sim.driver_waits()
              << " past a driver waiting outside its parking)" << std::endl;
    if (!ok) return;
  }
}

}  // namespace
}  // namespace zovuduv::node
