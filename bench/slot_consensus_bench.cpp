// The receiving side of the slot messages against the work it cannot avoid.
//
// BM_ProposalAnchor decodes the JSON of a proposal of 101 signed transfers (about 1 MB) and
// checks one signature; BM_ProposalReceive does what a node does with it: decode, recompute the
// Merkle root and hash, and check the leader signature (a fresh memo each time, as for a new
// block). The second should stay within 1.3 times the first.
//
// BM_OneVerify checks one attestation signature; BM_AttestationThreeNodes lets three local
// nodes check the same attestation through the process's memo. The second should stay within
// 1.2 times the first.
//
// The two *Interleaved benchmarks run a message's handling and its anchor by turns in one loop
// and report `ratio`, the quotient of their summed times: a shared machine's slow spells then
// fall on both sides alike instead of on whichever benchmark ran through them.
//
// BM_BuildBlockFromPool builds the slot block of a proposer whose pool holds 1,000 signed
// transfers (the builder takes the best 100); its time is reported as it is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <string>
#include <vector>

#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/block/block.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/transaction/transaction.h"
#include "core/wallet/address.h"
#include "core/wallet/wallet.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/rounds/consensus_v2_p2p.h"
#include "p2p/mem_host.h"
#include "util/console.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

struct Fixture {
  core::Wallet leader;
  std::string json;  // the proposal payload
  std::string hash;
  std::string signature;
};

const Fixture& Data() {
  static const Fixture* fixture = [] {
    core::Wallet leader = *core::NewWallet();
    core::Wallet sender = *core::NewWallet();
    core::Block b;
    b.index = 4000;
    b.timestamp = 1'800'000'000;
    b.prev_hash = std::string(64, 'a');
    b.miner_name = "leader";
    b.miner_address = leader.address();
    b.transactions.push_back(core::NewCoinbaseTransaction(leader.address(), 320'000'000));
    for (int i = 0; i < 100; ++i) {
      core::Transaction tx =
          core::NewTransaction(core::kTxTransfer, sender.address(), leader.address(), 1, 100'000);
      tx.timestamp = b.timestamp;
      tx.nonce = static_cast<uint64_t>(i);
      tx.hash = tx.CalculateHash();
      (void)sender.SignTransaction(&tx);
      b.transactions.push_back(std::move(tx));
    }
    b.transactions_null = false;
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    const std::string sig = *leader.Sign(b.hash);
    auto* f = new Fixture{std::move(leader), "", b.hash, sig};
    f->json =
        *network::EncodePayload(MakeProposalPayload(b, 0, "leader", sig, f->leader.public_key()));
    return f;
  }();
  return *fixture;
}

network::BlockProposalPayload Decode(const std::string& json) {
  return *network::BlockProposalPayload::FromJson(*util::json::Parse(json));
}

// One proposal handled by its anchor and by a receiver, and one attestation checked once and
// by three local nodes.
bool ProposalAnchor(const Fixture& f) {
  network::BlockProposalPayload p = Decode(f.json);
  return core::VerifySignature(p.public_key, p.block.hash, p.signature);
}

bool ProposalReceive(const Fixture& f) {
  network::BlockProposalPayload p = Decode(f.json);
  core::Block& b = p.block;
  const bool hash_ok = b.CalculateMerkleRoot() == b.merkle_root && b.CalculateHash() == b.hash;
  V2VerifyMemo memo;
  return hash_ok && memo.VerifyBoundSignature(b.hash, b.miner_address, p.public_key, p.signature);
}

bool OneVerify(const Fixture& f) {
  return core::VerifySignature(f.leader.public_key(), f.hash, f.signature);
}

bool AttestationThreeNodes(const Fixture& f) {
  V2VerifyMemo memo;  // a new attestation each time
  bool ok = true;
  for (int node = 0; node < 3; ++node) {
    ok =
        memo.VerifyBoundSignature(f.hash, f.leader.address(), f.leader.public_key(), f.signature) &&
        ok;
  }
  return ok;
}

void BM_ProposalAnchor(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) benchmark::DoNotOptimize(ProposalAnchor(f));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.json.size()));
}
BENCHMARK(BM_ProposalAnchor)->Unit(benchmark::kMillisecond);

void BM_ProposalReceive(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    if (!ProposalReceive(f)) state.SkipWithError("proposal refused");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.json.size()));
}
BENCHMARK(BM_ProposalReceive)->Unit(benchmark::kMillisecond);

// `work` and `anchor` by turns, each first in every other iteration; the manual time is `work`'s.
template <typename Work, typename Anchor>
void Interleaved(benchmark::State& state, Work work, Anchor anchor) {
  using Clock = std::chrono::steady_clock;
  Clock::duration work_sum{}, anchor_sum{};
  bool work_first = true;
  for (auto _ : state) {
    Clock::duration w{}, a{};
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_work = (turn == 0) == work_first;
      const auto t0 = Clock::now();
      const bool ok = run_work ? work() : anchor();
      (run_work ? w : a) = Clock::now() - t0;
      if (!ok) state.SkipWithError("refused");
    }
    work_first = !work_first;
    work_sum += w;
    anchor_sum += a;
    state.SetIterationTime(std::chrono::duration<double>(w).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["anchor_us"] = std::chrono::duration<double, std::micro>(anchor_sum).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(work_sum).count() /
                            std::chrono::duration<double>(anchor_sum).count();
}

void BM_ProposalReceiveInterleaved(benchmark::State& state) {
  const Fixture& f = Data();
  Interleaved(
      state, [&] { return ProposalReceive(f); }, [&] { return ProposalAnchor(f); });
}
BENCHMARK(BM_ProposalReceiveInterleaved)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_OneVerify(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) benchmark::DoNotOptimize(OneVerify(f));
}
BENCHMARK(BM_OneVerify)->Unit(benchmark::kMicrosecond);

void BM_AttestationThreeNodes(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    if (!AttestationThreeNodes(f)) state.SkipWithError("attestation refused");
  }
}
BENCHMARK(BM_AttestationThreeNodes)->Unit(benchmark::kMicrosecond);

void BM_AttestationInterleaved(benchmark::State& state) {
  const Fixture& f = Data();
  Interleaved(
      state, [&] { return AttestationThreeNodes(f); }, [&] { return OneVerify(f); });
}
BENCHMARK(BM_AttestationInterleaved)->Unit(benchmark::kMicrosecond)->UseManualTime();

struct BuilderFixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork net{&util::GetClock()};
  std::unique_ptr<Manager> mgr;
  NodePtr node;

  BuilderFixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/slotbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithOwnDB(r.node_dir);
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    mgr = std::make_unique<Manager>(std::move(o));
    mgr->set_data_dir(dir);
    config::Config cfg;
    cfg.node_name = "proposer";
    cfg.role = "peer";
    auto made = mgr->CreateNode(cfg);
    if (!made.ok() || (*made)->chain() == nullptr) std::abort();
    node = *made;
    core::Wallet sender = *core::NewWallet();
    const int64_t now = util::GetClock().UnixSeconds();
    for (uint64_t i = 0; i < 1000; ++i) {
      core::Transaction tx = core::NewTransaction(core::kTxTransfer, sender.address(),
                                                  node->address(), 1, 100'000 + i);
      tx.timestamp = now;
      tx.nonce = i;
      tx.hash = tx.CalculateHash();
      (void)sender.SignTransaction(&tx);
      if (!node->chain()->Pool().AddTransaction(tx)) std::abort();
    }
  }
  ~BuilderFixture() {
    node.reset();
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_BuildBlockFromPool(benchmark::State& state) {
  BuilderFixture* const f = &bench::SharedFixture<BuilderFixture>();
  consensus::V2SlotState slot;
  slot.height = f->node->chain()->GetHeight();
  slot.proposer = "proposer";
  slot.committee = {"proposer", "v2", "v3"};
  for (auto _ : state) {
    std::optional<core::Block> b = f->mgr->BuildBlockV2(*f->node, slot);
    if (!b.has_value() || b->transactions.size() != 101) state.SkipWithError("no full block");
  }
}
BENCHMARK(BM_BuildBlockFromPool)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::node
