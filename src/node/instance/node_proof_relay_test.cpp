#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/wallet/address.h"
#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "node/instance/peer_flow_test_support.h"
#include "testsupport/private_network.h"
#include "util/json.h"

namespace zovuduv::node::testing {
namespace {

// ---- Equivocation proofs

// Sets ZOVUDUV_EQUIVOCATION_AUTO_SUBMIT for one test (unset when `value` is null).
class ScopedAutoSubmit {
 public:
  explicit ScopedAutoSubmit(const char* value) {
    if (value == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, value, 1);
    }
  }
  ~ScopedAutoSubmit() { unsetenv(kVar); }

 private:
  static constexpr const char* kVar = "ZOVUDUV_EQUIVOCATION_AUTO_SUBMIT";
};

class EquivocationProofTest : public PeerFlowTest {
 protected:
  // A node of the miner's wallet (it holds the coinbases) that hands on what it submits.
  std::unique_ptr<Node> Submitter(uint64_t height, size_t wallet = 0) {
    NodeCallbacks cb;
    cb.distribute_local_transaction = [this](const core::Transaction& tx) {
      std::lock_guard l(mu_);
      distributed_.push_back(tx);
    };
    return MakeNode("judge", height, cb, "validator", wallet);
  }
  // Two attestations of `offender` for one slot, each over its own block hash.
  static consensus::EquivocationEvidence Evidence(const core::Wallet& offender, uint64_t index,
                                                  uint64_t attempt = 0) {
    consensus::EquivocationEvidence ev;
    ev.validator_name = "M";
    ev.validator_address = offender.address();
    ev.block_index = index;
    ev.prev_hash = std::string(64, 'p');
    ev.attempt = attempt;
    ev.block_hash_a = std::string(64, 'a');
    ev.block_hash_b = std::string(64, 'b');
    ev.signature_a =
        offender.Sign(core::AttestationSignBytes(ev.block_hash_a, index, ev.prev_hash, attempt))
            .value();
    ev.signature_b =
        offender.Sign(core::AttestationSignBytes(ev.block_hash_b, index, ev.prev_hash, attempt))
            .value();
    ev.public_key_a = ev.public_key_b = offender.public_key();
    return ev;
  }
  static std::vector<core::Transaction> Proofs(const Node& node) {
    std::vector<core::Transaction> out;
    for (const core::Transaction& tx : node.chain()->Pool().Pending()) {
      if (tx.type == core::kTxEquivocationProof) out.push_back(tx);
    }
    return out;
  }
  static void ClearPool(Node& node) {
    const std::vector<core::Transaction> all = node.chain()->Pool().Pending();
    node.chain()->Pool().RemoveTransactions(all);
  }
  size_t Distributed() const {
    std::lock_guard l(mu_);
    return distributed_.size();
  }
  static int Events(Node& node, std::string_view type) {
    int n = 0;
    while (std::optional<NodeEvent> e = node.events().TryPop()) n += e->type == type;
    return n;
  }

  ScopedAutoSubmit auto_submit_{nullptr};
  mutable std::mutex mu_;
  std::vector<core::Transaction> distributed_;
};

TEST_F(EquivocationProofTest, EvidenceBecomesOneSignedProofTransaction) {
  auto node = Submitter(5);
  const core::Wallet& offender = PeerWallet(1);
  const consensus::EquivocationEvidence ev = Evidence(offender, 4, 1);
  node->MaybeAutoSubmitEquivocationProof(ev);

  const std::vector<core::Transaction> proofs = Proofs(*node);
  ASSERT_EQ(proofs.size(), 1u);
  const core::Transaction& tx = proofs.front();
  EXPECT_EQ(tx.from, node->address());
  EXPECT_EQ(tx.to, offender.address());
  EXPECT_EQ(tx.amount, 0u);
  EXPECT_EQ(tx.fee, 100'000u);
  EXPECT_TRUE(tx.Verify().ok());
  const auto proof = core::ParseEquivocationProofData(tx.data);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->marker, "EQUIVOCATION_PROOF");
  EXPECT_EQ(proof->offender_name, "M");
  EXPECT_EQ(proof->attempt, 1u);
  EXPECT_TRUE(core::VerifyEquivocationProof(*proof).ok());
  EXPECT_EQ(Distributed(), 1u);
  EXPECT_EQ(Events(*node, "equivocation_proof_submitted"), 1);
  EXPECT_EQ(CountLogs("Equivocation Auto-Submit: TX " + tx.hash.substr(0, 16) +
                      "... fuer Offender " + offender.address().substr(0, 16) + " (Block #4)"),
            1);

  // The same offence again: nothing more.
  node->MaybeAutoSubmitEquivocationProof(ev);
  EXPECT_EQ(Proofs(*node).size(), 1u);
  EXPECT_EQ(Distributed(), 1u);
}

TEST_F(EquivocationProofTest, TwoReportsAtOnceGiveOneTransaction) {
  auto node = Submitter(5);
  const consensus::EquivocationEvidence ev = Evidence(PeerWallet(1), 4);
  std::vector<std::thread> reports;
  for (int i = 0; i < 4; ++i) {
    reports.emplace_back([&] { node->MaybeAutoSubmitEquivocationProof(ev); });
  }
  for (std::thread& t : reports) t.join();
  EXPECT_EQ(Proofs(*node).size(), 1u);
  EXPECT_EQ(Distributed(), 1u);
}

TEST_F(EquivocationProofTest, RefusalsForGoodAndForNow) {
  auto node = Submitter(5);
  struct Case {
    std::string what;
    consensus::EquivocationEvidence ev;
    std::string warning;  // "" = silent
    bool retried;         // a second report reaches the warning again
  };
  consensus::EquivocationEvidence forged = Evidence(PeerWallet(1), 3);
  forged.signature_b =
      PeerWallet(2)
          .Sign(core::AttestationSignBytes(forged.block_hash_b, 3, forged.prev_hash, 0))
          .value();
  forged.public_key_b = PeerWallet(2).public_key();
  consensus::EquivocationEvidence same = Evidence(PeerWallet(1), 2);
  same.block_hash_b = same.block_hash_a;
  same.signature_b = same.signature_a;
  const Case cases[] = {
      {"our own address", Evidence(TestBlockMaker::MinerWallet(), 4), "", false},
      {"key of another wallet", forged, "Equivocation Auto-Submit: Proof-Check: ", true},
      {"one block hash twice", same, "Equivocation Auto-Submit: Proof-Check: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = c.warning.empty() ? 0 : CountLogs(c.warning);
    node->MaybeAutoSubmitEquivocationProof(c.ev);
    node->MaybeAutoSubmitEquivocationProof(c.ev);
    EXPECT_TRUE(Proofs(*node).empty());
    if (!c.warning.empty()) {
      EXPECT_EQ(CountLogs(c.warning) - before, c.retried ? 2 : 1);
    }
  }
  EXPECT_EQ(Distributed(), 0u);
}

TEST_F(EquivocationProofTest, TooLittleBalanceWarnsAndTriesAgainLater) {
  // Wallet 3 holds 99,999 zivi: one below the fee.
  while (maker_.Height() < 3) maker_.Next();
  maker_.Next({maker_.Transfer(TestBlockMaker::MinerWallet(), PeerWallet(3).address(), 99'999,
                               config::kMinFeeZivi)});
  auto node = Submitter(maker_.Height(), 3);
  ASSERT_EQ(node->chain()->GetBalance(node->address()), 99'999u);
  const consensus::EquivocationEvidence ev = Evidence(PeerWallet(1), 2);
  node->MaybeAutoSubmitEquivocationProof(ev);
  node->MaybeAutoSubmitEquivocationProof(ev);
  EXPECT_EQ(CountLogs("Equivocation Auto-Submit: zu wenig ZIVI fuer Min-Fee (100000)"), 2);
  EXPECT_TRUE(Proofs(*node).empty());
}

TEST_F(EquivocationProofTest, SwitchIsReadAtEachCall) {
  struct Case {
    const char* value;
    bool submitted;
  };
  const Case cases[] = {{" Off ", false}, {"no", false}, {"FALSE", false}, {"0", false},
                        {"1", true},      {"yes", true}, {nullptr, true}};
  auto node = Submitter(5);
  uint64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedAutoSubmit env(c.value);
    const size_t before = Distributed();
    // Each case against another offender: the pool keeps one proof per offender.
    node->MaybeAutoSubmitEquivocationProof(Evidence(PeerWallet(4 + index), 1 + index));
    ++index;
    EXPECT_EQ(Distributed() - before, c.submitted ? 1u : 0u);
    // Two of our own proofs wait at most: make room for the next case.
    ClearPool(*node);
  }
}

TEST_F(EquivocationProofTest, ThirdProofWaitsWhileTwoOfOursArePooled) {
  auto node = Submitter(5);
  node->MaybeAutoSubmitEquivocationProof(Evidence(PeerWallet(1), 4));
  node->MaybeAutoSubmitEquivocationProof(Evidence(PeerWallet(2), 4));
  ASSERT_EQ(Proofs(*node).size(), 2u);
  const consensus::EquivocationEvidence third = Evidence(PeerWallet(4), 4);
  node->MaybeAutoSubmitEquivocationProof(third);
  EXPECT_EQ(Proofs(*node).size(), 2u);
  // That decision is kept: the offence is not tried again once the pool has room.
  ClearPool(*node);
  node->MaybeAutoSubmitEquivocationProof(third);
  EXPECT_TRUE(Proofs(*node).empty());
}

TEST_F(EquivocationProofTest, EvidenceOlderThan2880BlocksIsDropped) {
  constexpr uint64_t kTall = 2881;
  auto node = Submitter(kTall);
  ASSERT_EQ(node->chain()->GetHeight(), kTall);
  const consensus::EquivocationEvidence old_ev = Evidence(PeerWallet(1), kTall - 2881);
  node->MaybeAutoSubmitEquivocationProof(old_ev);
  node->MaybeAutoSubmitEquivocationProof(old_ev);
  EXPECT_TRUE(Proofs(*node).empty());
  node->MaybeAutoSubmitEquivocationProof(Evidence(PeerWallet(1), kTall - 2880));
  EXPECT_EQ(Proofs(*node).size(), 1u);
}

// ---- HTTP relays through seeds

class SeedRelayTest : public PeerFlowTest {
 protected:
  static std::string Url(const std::string& host, const std::string& route) {
    return "http://" + host + ":8080" + route;
  }
  // A node whose seeds are `seeds`, of which `own` are this machine's addresses.
  std::unique_ptr<Node> Relayer(std::vector<std::string> seeds, std::set<std::string> own = {},
                                bool slot_engine = false) {
    auto node = MakeNode("relayer", 3);
    Node::RoundProtocolHooks hooks;
    hooks.participation_blocked = [] { return false; };
    hooks.record_operational_metric = [this](const std::string& kind) {
      std::lock_guard l(mu_);
      metrics_.push_back(kind);
    };
    hooks.own_public_ips = [own] { return own; };
    hooks.seed_hosts = [seeds] { return seeds; };
    hooks.http_client = http_;
    if (slot_engine) {
      hooks.slot_proposal_handler = [this](const network::Message& m, const p2p::PeerId& from) {
        std::lock_guard l(mu_);
        injected_.push_back(m);
        EXPECT_FALSE(from.valid());
      };
    }
    node->SetRoundProtocolHooks(std::move(hooks));
    return node;
  }
  static network::BlockAttestationPayload Attestation() {
    network::BlockAttestationPayload a;
    a.block_hash = std::string(64, 'e');
    a.block_index = 41;
    a.slot = 77;
    a.validator_name = "A";
    return a;
  }
  std::vector<std::string> Metrics() const {
    std::lock_guard l(mu_);
    return metrics_;
  }
  std::string ProposalAnswer(bool found) {
    network::BlockProposalPayload p;
    p.block = maker_.Tip();
    p.leader = "L";
    std::string out = std::string("{\"found\":") + (found ? "true" : "false") +
                      ",\"proposal\":" + network::EncodePayload(p).value() + "}";
    return out;
  }

  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  mutable std::mutex mu_;
  std::vector<std::string> metrics_;
  std::vector<network::Message> injected_;
};

TEST_F(SeedRelayTest, AttestationRelayCountsSeedsThatTookIt) {
  struct Case {
    std::string what;
    std::vector<int> statuses;  // per seed; 0 = unreachable
    std::string line;
    std::string metric;
  };
  const Case cases[] = {
      {"one of three",
       {200, 503, 0},
       "ATTESTATION-HTTP-RELAY: Block #41 an 1/3 Seeds relayed (slot=77)",
       "attestation_http_relay_success"},
      {"all fail",
       {503, 503, 0},
       "ATTESTATION-HTTP-RELAY: Alle 3 Seeds fehlgeschlagen fuer Block #41 (slot=77)",
       "attestation_http_relay_failed"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_ = std::make_shared<httpclient::FakeClient>();
    std::vector<std::string> seeds;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      const std::string host = "10.0." + std::to_string(run) + "." + std::to_string(i + 1);
      seeds.push_back(host);
      if (c.statuses[i] != 0) {
        http_->Reply(Url(host, "/api/attestation/relay"), c.statuses[i], "x");
      }
    }
    ++run;
    {
      std::lock_guard l(mu_);
      metrics_.clear();
    }
    auto node = Relayer(seeds);
    node->RelayAttestationViaHTTP(Attestation());
    EXPECT_EQ(http_->requests().size(), 3u);
    EXPECT_EQ(CountLogs(c.line), 1);
    EXPECT_EQ(Metrics(), std::vector<std::string>{c.metric});
    node->Stop();
  }
  EXPECT_EQ(CountLogs("ATTESTATION-HTTP-RELAY: Alle"), 1);
}

TEST_F(SeedRelayTest, AttestationBodyCarriesThePayloadAsGiven) {
  auto node = Relayer({"10.1.0.1"});
  http_->Reply(Url("10.1.0.1", "/api/attestation/relay"), 200, "");
  const network::BlockAttestationPayload a = Attestation();
  node->RelayAttestationViaHTTP(a);
  const std::vector<httpclient::Request> sent = http_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{\"attestation\":" + network::EncodePayload(a).value() + "}");
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(3));
}

TEST_F(SeedRelayTest, OwnAddressesAndEmptyListsSendNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> seeds;
    std::set<std::string> own;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"only our own addresses", {"192.0.2.7", "192.0.2.8"}, {"192.0.2.7", "192.0.2.8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = Relayer(c.seeds, c.own);
    node->RelayAttestationViaHTTP(Attestation());
    core::Block b = maker_.Tip();
    node->RelayProposalViaHTTP(b, consensus::V2SlotState{});
    EXPECT_FALSE(node->PullProposalFromSeeds(3));
    EXPECT_TRUE(http_->requests().empty());
    EXPECT_TRUE(Metrics().empty());
    node->Stop();
  }
  EXPECT_EQ(CountLogs("HTTP-RELAY"), 0);
  // Host names stay; only literal own addresses drop out.
  auto node = Relayer({"seed.example", "192.0.2.7"}, {"192.0.2.7"});
  EXPECT_EQ(node->SeedRelayTargets(), std::vector<std::string>{"seed.example"});
}

TEST_F(SeedRelayTest, ProposalRelayIsSignedByTheNode) {
  auto node = Relayer({"10.2.0.1", "10.2.0.2"});
  http_->Reply(Url("10.2.0.1", "/api/proposal/relay"), 200, "");
  http_->Reply(Url("10.2.0.2", "/api/proposal/relay"), 400, "nein");
  consensus::V2SlotState slot;
  slot.slot_offset = 2;
  slot.proposer = "relayer";
  const core::Block block = maker_.Tip();
  node->RelayProposalViaHTTP(block, slot);
  EXPECT_EQ(CountLogs("PROPOSAL-HTTP-RELAY: Block #" + std::to_string(block.index) +
                      " an 1/2 Seeds relayed (slot=2)"),
            1);
  const std::vector<httpclient::Request> sent = http_->requests();
  ASSERT_EQ(sent.size(), 2u);
  auto body = util::json::Parse(sent[0].body);
  ASSERT_TRUE(body.ok());
  auto p = network::BlockProposalPayload::FromJson(body->as_object().at("proposal"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->block.hash, block.hash);
  EXPECT_EQ(p->slot, 2u);
  EXPECT_EQ(p->leader, "relayer");
  EXPECT_EQ(p->public_key, node->WithWallet([](const core::Wallet& w) { return w.public_key(); }));
  EXPECT_TRUE(core::VerifySignature(p->public_key, block.hash, p->signature));
}

TEST_F(SeedRelayTest, PullTakesTheFirstUsableAnswer) {
  while (maker_.Height() < 3) maker_.Next();
  struct Case {
    std::string what;
    std::vector<std::pair<int, std::string>> answers;  // status 0: unreachable
    bool slot_engine;
    bool pulled;
    size_t injected;
  };
  const std::string big(size_t{10} << 20, ' ');
  const Case cases[] = {
      {"found false, then a proposal",
       {{200, ProposalAnswer(false)}, {200, ProposalAnswer(true)}},
       true,
       true,
       1},
      {"all unusable",
       {{503, ProposalAnswer(true)}, {200, "{\"found\":true}"}, {200, "kein json"}, {0, ""}},
       true,
       false,
       0},
      {"over 10 MiB", {{200, ProposalAnswer(true) + big}}, true, false, 0},
      {"no slot engine", {{200, ProposalAnswer(true)}}, false, true, 0},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_ = std::make_shared<httpclient::FakeClient>();
    std::vector<std::string> seeds;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const std::string host = "10.3." + std::to_string(run) + "." + std::to_string(i + 1);
      seeds.push_back(host);
      if (c.answers[i].first != 0) {
        http_->Reply(Url(host, "/api/proposal/current?height=3"), c.answers[i].first,
                     c.answers[i].second);
      }
    }
    ++run;
    {
      std::lock_guard l(mu_);
      injected_.clear();
    }
    auto node = Relayer(seeds, {}, c.slot_engine);
    EXPECT_EQ(node->PullProposalFromSeeds(3), c.pulled);
    std::lock_guard l(mu_);
    ASSERT_EQ(injected_.size(), c.injected);
    if (c.injected > 0) {
      EXPECT_EQ(injected_[0].type, "block_proposal");
      EXPECT_TRUE(injected_[0].sender_name.empty());
      EXPECT_EQ(injected_[0].PayloadAs<network::BlockProposalPayload>()->block.hash,
                maker_.Tip().hash);
    }
  }
  EXPECT_EQ(CountLogs("PROPOSAL-HTTP-PULL: Block #3 erfolgreich von Seed geholt"), 2);
}

// A seed on `ip`:8080 that answers every request with `status`.
class FixedSeed {
 public:
  FixedSeed(const std::string& ip, int status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this, status] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const std::string request = httpclient::testing::ReadRequest(c);
        bodies_.fetch_add(request.find("\"attestation\":") != std::string::npos ? 1 : 0);
        httpclient::testing::SendAll(c,
                                     "HTTP/1.1 " + std::to_string(status) +
                                         " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::close(c);
      }
    });
  }
  ~FixedSeed() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int attestations() const { return bodies_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> bodies_{0};
  std::thread thread_;
};

TEST_F(SeedRelayTest, RealSeedsInANetworkNamespace) {
  auto node = Relayer({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  // The real client, not the fake.
  Node::RoundProtocolHooks hooks;
  hooks.participation_blocked = [] { return false; };
  hooks.record_operational_metric = [this](const std::string& kind) {
    std::lock_guard l(mu_);
    metrics_.push_back(kind);
  };
  hooks.seed_hosts = [] { return std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}; };
  node->SetRoundProtocolHooks(std::move(hooks));
  int taken = 0;
  // The seeds, the relay and its tasks share a network of their own, so port 8080 of the
  // machine is not touched.
  std::string why;
  const bool isolated = testsupport::RunInPrivateNetwork(
      [&] {
        FixedSeed good("127.0.0.2", 200);
        FixedSeed busy("127.0.0.3", 503);  // and nobody on 127.0.0.4
        ASSERT_TRUE(good.ok() && busy.ok());
        node->RelayAttestationViaHTTP(Attestation());
        taken = good.attestations() + busy.attestations();
      },
      &why);
  if (!isolated) GTEST_SKIP() << why;
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(CountLogs("ATTESTATION-HTTP-RELAY: Block #41 an 1/3 Seeds relayed (slot=77)"), 1);
  EXPECT_EQ(CountLogs("ATTESTATION-HTTP-RELAY: Seed 127.0.0.3 HTTP 503"), 1);
  EXPECT_EQ(CountLogs("ATTESTATION-HTTP-RELAY: Seed 127.0.0.4 nicht erreichbar"), 1);
  EXPECT_EQ(Metrics(), std::vector<std::string>{"attestation_http_relay_success"});
}

}  // namespace
}  // namespace zovuduv::node::testing
