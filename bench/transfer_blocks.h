// Benchmark support for the sync benchmarks: a chain of blocks of signed transfers, accepted by
// a producer chain so that they carry its state hashes, and a small loopback seed that serves
// their stored JSON as a node's block list does.
//
// Thread-safety: `ProduceTransferBlocks` and the helpers are plain functions; a
// `LoopbackBlockSeed` serves from a thread of its own and is destroyed by the thread that made
// it. Errors end the benchmark program (`Die`): a benchmark that cannot set itself up has
// nothing to measure.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "config/emission.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/wallet.h"
#include "pagestore/mem_env.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::bench {

// The wall time the producer and the measured chains run at: well after genesis.
inline const util::WallTime kTransferBlocksNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));
inline constexpr int64_t kTransferBlockSpacing = 30;

// A chain at the genesis block over `env`, in `dir`.
inline std::unique_ptr<core::Blockchain> FreshChain(util::Clock* clock, pagestore::MemEnv* env,
                                                    const std::string& dir) {
  core::BlockchainOptions options;
  options.clock = clock;
  options.db.env = env;
  auto chain = core::Blockchain::WithOwnDB(dir, options);
  if (auto r = chain->InitBlockchainV2(core::CreateGenesisBlock()); !r.ok()) {
    Die("genesis", r.error().message());
  }
  return chain;
}

// Signs the transfers among `txs` with `from`, spread over the cores (signing a block of 100
// is slow on one).
inline void SignOnEveryCore(const core::Wallet& from, std::vector<core::Transaction>* txs) {
  const size_t n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> signers;
  for (size_t w = 0; w < n && w < txs->size(); ++w) {
    signers.emplace_back([&from, txs, w, n] {
      for (size_t i = w; i < txs->size(); i += n) {
        core::Transaction& tx = (*txs)[i];
        if (tx.type != core::kTxTransfer) continue;
        if (auto s = from.SignTransaction(&tx); !s.ok()) Die("sign", s.error().message());
      }
    });
  }
  for (std::thread& t : signers) t.join();
}

// The `count` blocks after genesis: a coinbase each and, from the second block on, `transfers`
// signed transfers spending the earlier coinbases.
inline std::vector<core::Block> ProduceTransferBlocks(int count, int transfers,
                                                      const char* folder) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  util::FakeClock clock(kTransferBlocksNow);
  pagestore::MemEnv env;
  auto chain = FreshChain(&clock, &env, TempFolder(folder));
  auto miner = core::NewWallet();
  auto payee = core::NewWallet();
  if (!miner.ok() || !payee.ok()) Die("wallet", "");
  std::vector<core::Block> out;
  uint64_t nonce = 0;
  for (int i = 0; i < count; ++i) {
    const core::Block tip = *chain->GetLastBlock();
    core::Block b;
    b.index = tip.index + 1;
    b.timestamp = tip.timestamp + kTransferBlockSpacing;
    b.prev_hash = tip.hash;
    b.miner_name = "producer";
    b.miner_address = miner->address();
    b.difficulty = 1;
    core::Transaction cb;
    cb.type = std::string(core::kTxCoinbase);
    cb.to = miner->address();
    cb.amount = config::CalculateBlockReward(b.index);
    cb.timestamp = b.timestamp;
    cb.nonce = b.index;
    cb.hash = cb.CalculateHash();
    b.transactions.push_back(cb);
    for (int t = 0; i > 0 && t < transfers; ++t) {
      core::Transaction tx;
      tx.type = std::string(core::kTxTransfer);
      tx.from = miner->address();
      tx.to = payee->address();
      tx.amount = 1000;
      tx.fee = 10;
      tx.timestamp = b.timestamp;
      tx.nonce = ++nonce;
      tx.hash = tx.CalculateHash();
      b.transactions.push_back(tx);
    }
    SignOnEveryCore(*miner, &b.transactions);
    b.transactions_null = false;
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    if (auto r = chain->AddBlock(b); !r.ok()) Die("produce", r.error().message());
    out.push_back(*chain->GetLastBlock());
  }
  return out;
}

// A seed on a loopback port of the machine's choosing: block lists from the encoded blocks
// (index i at position i - 1; block 0, the genesis block both sides hold, is not served) and,
// when asked for, the network height; 404 for everything else. One connection per request.
class LoopbackBlockSeed {
 public:
  LoopbackBlockSeed(const std::vector<core::Block>& blocks, bool answers_height)
      : answers_height_(answers_height) {
    for (const core::Block& b : blocks) json_.push_back(core::EncodeBlock(b).value());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      Die("seed", "listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackBlockSeed() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  LoopbackBlockSeed(const LoopbackBlockSeed&) = delete;
  LoopbackBlockSeed& operator=(const LoopbackBlockSeed&) = delete;

  std::string root() const { return util::Format("http://127.0.0.1:%d", port_); }

 private:
  static uint64_t Query(const std::string& target, const std::string& key) {
    const size_t at = target.find(key + "=");
    return at == std::string::npos ? 0
                                   : strtoull(target.c_str() + at + key.size() + 1, nullptr, 10);
  }
  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Run() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = request.find(' ');
    const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    std::string body = R"({"error":"nicht gefunden"})";
    int status = 404;
    if (answers_height_ && target.rfind("/api/network/height", 0) == 0) {
      status = 200;
      body = util::Format(R"({"height":%d})", json_.size() + 1);
    } else if (target.rfind("/api/blockchain/blocks", 0) == 0) {
      const uint64_t from = Query(target, "from");
      const uint64_t limit = Query(target, "limit");
      status = 200;
      body = "[";
      for (uint64_t i = std::max<uint64_t>(from, 1); i < from + limit && i - 1 < json_.size();
           ++i) {
        if (body.size() > 1) body += ",";
        body += json_[i - 1];
      }
      body += "]";
    }
    Send(c, util::Format("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         "Connection: close\r\n\r\n",
                         status, body.size()));
    Send(c, body);
    ::close(c);
  }

  const bool answers_height_;
  std::vector<std::string> json_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zovuduv::bench
