// Node protocol costs: the envelope of a large "response_blocks" line beside a plain
// Boost.JSON parse and serialise of the same bytes, and SendMessage between two TCP hosts on
// loopback beside the same lines written to a raw stream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "network/messages.h"
#include "network/peer_tables.h"
#include "network/protocol.h"
#include "p2p/host.h"

namespace {

using namespace zovuduv;
using network::Message;

// Stops the run at the first failure. It also guards each send in the timed loops, where a message
// that never left would keep Pair::WaitFor waiting for it.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// The lengths are what matter here: hash, signature and key are filler of fixed size. The hash
// cycles through the letters a to f, so i = 7 gives 64 times 'b' with amount 1007, and hashes
// repeat within a block.
core::Transaction Transfer(uint64_t i) {
  core::Transaction tx;
  tx.hash = std::string(64, static_cast<char>('a' + i % 6));
  tx.type = "transfer";
  tx.from = "zv" + std::string(40, '1');
  tx.to = "zv" + std::string(40, '2');
  tx.amount = 1000 + i;
  tx.fee = 10;
  tx.timestamp = 1'700'000'000 + static_cast<int64_t>(i);
  tx.signature = std::string(128, 'f');
  tx.public_key = std::string(64, 'e');
  return tx;
}

// 2,000 blocks: mostly coinbase-only, every 50th with 100 transfers.
const std::string& ResponseBlocksLine() {
  // Built on the first call and kept for the whole run. The benchmarks fetch it before their
  // loops, so the cost of building stays out of the timings.
  static const std::string line = [] {
    network::ChainPayload chain;
    for (uint64_t i = 0; i < 2000; ++i) {
      core::Block b;
      b.index = i;
      b.timestamp = 1'700'000'000 + static_cast<int64_t>(i) * 30;
      b.prev_hash = std::string(64, 'b');
      b.hash = std::string(64, 'c');
      b.miner_name = "node-1";
      b.miner_address = "zv" + std::string(40, '3');
      b.merkle_root = std::string(64, 'd');
      b.transactions.push_back(core::NewCoinbaseTransaction(b.miner_address, 50));
      // True for 40 of the 2,000 blocks, which adds 4,000 transfers to the 2,000 coinbase
      // transactions.
      if (i % 50 == 0) {
        for (uint64_t t = 0; t < 100; ++t) b.transactions.push_back(Transfer(t));
      }
      chain.blocks.push_back(std::move(b));
    }
    Message m;
    m.type = std::string(network::msg::kResponseBlocks);
    m.sender_name = "node-1";
    m.sender_id = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
    m.payload = network::EncodePayload(chain).value();
    m.chain_height = 2000;
    return network::EncodeLine(m).value();
  }();
  return line;
}

// Takes the payload back out of the shared line, so the encode benchmark works on the same blocks
// as the decode one.
network::ChainPayload DecodedChain() {
  const std::string& line = ResponseBlocksLine();
  // The last byte is the line end that EncodeLine adds; DecodeMessage gets the text without it.
  // The view avoids copying the line and stays valid because the line is static.
  auto m = network::DecodeMessage(std::string_view(line).substr(0, line.size() - 1)).value();
  return m.PayloadAs<network::ChainPayload>().value();
}

void BM_EnvelopeEncode(benchmark::State& state) {
  const network::ChainPayload chain = DecodedChain();
  size_t bytes = 0;
  for (auto _ : state) {
    // Sender and height stay unset, so this line is a little shorter than the shared one. The byte
    // count is therefore summed from the lines really produced.
    Message m;
    m.type = std::string(network::msg::kResponseBlocks);
    m.payload = network::EncodePayload(chain).value();
    auto line = network::EncodeLine(m).value();
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EnvelopeEncode)->Unit(benchmark::kMillisecond);

// Times both steps, first the envelope and then the typed payload, as well as freeing the results,
// which die at the end of each iteration.
void BM_EnvelopeDecode(benchmark::State& state) {
  const std::string& line = ResponseBlocksLine();
  for (auto _ : state) {
    auto m = network::DecodeMessage(std::string_view(line).substr(0, line.size() - 1)).value();
    auto chain = m.PayloadAs<network::ChainPayload>().value();
    benchmark::DoNotOptimize(chain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EnvelopeDecode)->Unit(benchmark::kMillisecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
  const std::string& line = ResponseBlocksLine();
  // Parsed once outside the loop, so only the serialising is timed.
  const boost::json::value v = boost::json::parse(line);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& line = ResponseBlocksLine();
  for (auto _ : state) {
    auto v = boost::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

// Two TCP hosts on loopback; `b` counts what arrives.
struct Pair {
  // Stands in for real connection handling: the peer tables see each peer as connected, and a
  // request to close one does nothing.
  class Links : public network::PeerLinks {
   public:
    bool IsConnected(const p2p::PeerId&) const override { return true; }
    void ClosePeer(const p2p::PeerId&) override {}
  };
  Pair() {
    p2p::HostOptions opts;
    // Port 0 lets the system pick a free port, so the two hosts can share these options; a then
    // dials the addresses that b reports.
    opts.listen_addrs = {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    auto ha = p2p::NewTcpHost(p2p::PrivateKey::Generate().value(), opts);
    auto hb = p2p::NewTcpHost(p2p::PrivateKey::Generate().value(), opts);
    Check(ha.ok() && hb.ok(), "hosts");
    a = std::move(ha).value();
    b = std::move(hb).value();
    Check(a->Connect({b->id(), b->ListenAddrs()}).ok(), "connect");
  }
  // The mutex and condition variable are declared after the hosts and so are destroyed before
  // them. Closing here, in the body, happens while a late Arrived call can still use them.
  ~Pair() {
    b->Close();
    a->Close();
  }
  void Arrived() {
    std::lock_guard lock(mu);
    ++received;
    cv.notify_all();
  }
  // Takes a running total since the Pair was made, not a batch size, because received is never
  // reset. The predicate also covers lines that arrived before the wait began. There is no time
  // limit, so n must not exceed what was sent.
  void WaitFor(uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received >= n; });
  }
  std::unique_ptr<p2p::Host> a, b;
  Links links;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;
};

// payload_bytes is the length of the text alone; the payload and envelope encoding come on top.
Message Sized(size_t payload_bytes, const std::string& sender_id) {
  network::NotificationPayload p;
  p.message = std::string(payload_bytes, 'x');
  Message m;
  m.type = std::string(network::msg::kNotification);
  m.sender_name = "a";
  m.sender_id = sender_id;
  m.payload = network::EncodePayload(p).value();
  return m;
}

void BM_SendMessage(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // One iteration moves 16 lines of about 1 MiB or 2,000 lines of about 200 bytes, so the wait at
  // its end is spread over many small messages.
  const int batch = size > 4096 ? 16 : 2000;
  // Declared before the tables and handlers so that it outlives them: they hold pointers to its
  // links and hosts.
  Pair pair;
  network::PeerTables ta("a", &pair.links), tb("b", &pair.links);
  network::ProtocolHandler pa(pair.a.get(), &ta);
  // The per-peer budget guards against floods; a throughput run is one on purpose.
  network::ProtocolLimits unlimited;
  unlimited.rate_per_second = 1e12;
  unlimited.burst = 1e12;
  network::ProtocolHandler pb(pair.b.get(), &tb, unlimited);
  // Registered before the first send, since a message that is not counted would leave WaitFor
  // short.
  pb.RegisterHandler(network::msg::kNotification,
                     [&](const Message&, const p2p::PeerId&) { pair.Arrived(); });
  // The 150 bytes leave room for the envelope: 1 << 20 gives 1,048,426 bytes of text. Sizes up to
  // 200 take 50 instead, which keeps the unsigned subtraction from wrapping.
  const Message m = Sized(size > 200 ? size - 150 : 50, pair.a->id().ToString());
  const size_t line_size = network::EncodeLine(m).value().size();
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) Check(pa.SendMessage(pair.b->id(), m).ok(), "send");
    sent += batch;
    // Waiting inside the iteration makes the time cover delivery to the handler and not just the
    // handing over of the batch.
    pair.WaitFor(sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * line_size));
}
// Real time, because the receiving side works outside the benchmark's own thread, whose CPU time
// would miss it.
BENCHMARK(BM_SendMessage)->Arg(200)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStreamLines(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = size > 4096 ? 16 : 2000;
  Pair pair;
  const std::string proto = "/bench/lines";
  // Must be set before NewStream asks for this protocol. One call serves the whole stream and ends
  // when ReadLine fails, as it does once the stream is closed.
  pair.b->SetStreamHandler(proto, [&](std::shared_ptr<p2p::Stream> s) {
    // Lives outside the loop because bytes read past the end of one line belong to the next.
    std::string carry;
    for (;;) {
      auto line = p2p::ReadLine(*s, size_t{64} << 20, &carry);
      if (!line.ok()) return;
      pair.Arrived();
    }
  });
  // Sized as in BM_SendMessage but encoded once, ahead of the loop, so the loop times the
  // transport alone. The span below points into this string.
  const std::string line =
      network::EncodeLine(Sized(size > 200 ? size - 150 : 50, pair.a->id().ToString())).value();
  const std::string protos[] = {proto};
  auto s = pair.a->NewStream(pair.b->id(), protos);
  Check(s.ok(), "stream");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) Check((*s)->Write(bytes).ok(), "write");
    sent += batch;
    pair.WaitFor(sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * line.size()));
  (*s)->Close();
}
BENCHMARK(BM_RawStreamLines)->Arg(200)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
