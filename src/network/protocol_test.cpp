#include "network/protocol.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "network/short_id.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "util/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_HAS_ASAN 1
#endif
#endif
#ifndef ZV_HAS_ASAN
#define ZV_HAS_ASAN 0
#endif

namespace zovuduv::network {
namespace {

using testing::CountLogs;
using testing::Eventually;
using testing::HostLinks;

struct ProtocolNode {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<HostLinks> links;
  std::unique_ptr<PeerTables> tables;
  std::unique_ptr<ProtocolHandler> proto;
  std::atomic<int> pings{0};
  std::atomic<int> observed{0};
};

class ProtocolTest : public ::testing::Test {
 protected:
  ~ProtocolTest() override { CloseAll(); }
  // Ends every handler and host, and with them every reading task.
  void CloseAll() {
    for (auto& n : nodes_) n->proto.reset();
    for (auto& n : nodes_) n->host->Close();
  }

  ProtocolNode& AddNode(const std::string& name, ProtocolLimits limits = {}) {
    p2p::HostOptions opts;
    opts.clock = &clock_;
    auto n = std::make_unique<ProtocolNode>();
    n->host = net_.NewHost(opts).value();
    n->links = std::make_unique<HostLinks>(n->host.get());
    n->tables = std::make_unique<PeerTables>(name, n->links.get(), &clock_);
    n->proto = std::make_unique<ProtocolHandler>(n->host.get(), n->tables.get(), limits, &clock_);
    ProtocolNode* raw = n.get();
    n->proto->RegisterHandler(msg::kPing,
                              [raw](const Message&, const p2p::PeerId&) { ++raw->pings; });
    n->proto->SetOnMessageReceived([raw](const Message&, const p2p::PeerId&) { ++raw->observed; });
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  static void Connect(ProtocolNode& a, ProtocolNode& b) {
    ASSERT_TRUE(a.host->Connect({b.host->id(), b.host->ListenAddrs()}).ok());
  }
  // Lists `b` as a connected peer in `a`'s tables, so broadcasts and sends go to it.
  static void ListAsConnected(ProtocolNode& a, const ProtocolNode& b) {
    PeerInfo info;
    info.id = b.host->id();
    info.connected = true;
    a.tables->AddPeer(info);
  }

  // A raw protocol stream from `from` to `to`, for writing lines by hand.
  static std::shared_ptr<p2p::Stream> Raw(ProtocolNode& from, ProtocolNode& to) {
    const std::string protocols[] = {std::string(kProtocolId)};
    auto s = from.host->NewStream(to.host->id(), protocols);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : nullptr;
  }
  static bool WriteText(p2p::Stream& s, std::string_view text) {
    return s
        .Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        .ok();
  }
  static std::string PingLine(const ProtocolNode& from, const std::string& claimed_id = "") {
    Message m = from.proto->CreateMessage(msg::kPing);
    if (!claimed_id.empty()) m.sender_id = claimed_id;
    return EncodeLine(m).value();
  }

  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  std::vector<std::unique_ptr<ProtocolNode>> nodes_;
};

TEST_F(ProtocolTest, SendDispatchesAndAddsTheSender) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  Message m = a.proto->CreateMessage(msg::kPing, PingPayload{77}).value();
  std::atomic<int64_t> got{0};
  std::atomic<bool> had_entry{false};
  b.proto->RegisterHandler(msg::kPing, [&](const Message& msg, const p2p::PeerId& from) {
    had_entry = b.tables->HasConnectedEntry(from);
    got = msg.PayloadAs<PingPayload>().value().sent_unix_ms;
  });
  ASSERT_TRUE(a.proto->SendMessage(b.host->id(), m).ok());
  ASSERT_TRUE(Eventually([&] { return got.load() == 77; }));
  EXPECT_TRUE(had_entry);
  EXPECT_EQ(a.proto->pooled_streams(), 1u);

  // A type without a handler still reaches the observer.
  ASSERT_TRUE(a.proto->SendMessage(b.host->id(), a.proto->CreateMessage("mystery")).ok());
  ASSERT_TRUE(Eventually([&] { return b.observed.load() == 2; }));
}

// A large payload travels beside its envelope rather than copied into the line: sent alone
// or broadcast, it and the fields around it arrive as sent, and small ones as before.
TEST_F(ProtocolTest, LargeAndSmallPayloadsArriveAsSent) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  // A broadcast goes to the peers `a` has heard from.
  ASSERT_TRUE(b.proto->SendMessage(a.host->id(), b.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return a.pings.load() == 1; }));
  util::Mutex mu;
  std::vector<Message> got;
  b.proto->SetOnMessageReceived([&](const Message& m, const p2p::PeerId&) {
    util::MutexLock lock(&mu);
    got.push_back(m);
  });
  std::vector<Message> sent;
  for (size_t n : {10, 70'000, 300'000}) {
    Message m = a.proto->CreateMessage("mystery");
    m.payload = R"({"text":")" + std::string(n, 'p') + R"(","n":)" + std::to_string(n) + "}";
    m.chain_height = n;
    m.last_block_hash = "h" + std::to_string(n);
    sent.push_back(m);
  }
  for (const Message& m : sent) ASSERT_TRUE(a.proto->SendMessage(b.host->id(), m).ok());
  for (const Message& m : sent) a.proto->BroadcastMessage(m);
  ASSERT_TRUE(Eventually([&] {
    util::MutexLock lock(&mu);
    return got.size() == 2 * sent.size();
  }));
  util::MutexLock lock(&mu);
  for (const Message& want : sent) {
    SCOPED_TRACE(want.chain_height);
    int seen = 0;
    for (const Message& m : got) {
      if (m.chain_height != want.chain_height) continue;
      ++seen;
      EXPECT_EQ(m.type, "mystery");
      EXPECT_EQ(m.last_block_hash, want.last_block_hash);
      ASSERT_NE(m.parsed_payload, nullptr);
      EXPECT_EQ(*m.parsed_payload, util::json::Parse(want.payload).value());
    }
    EXPECT_EQ(seen, 2);  // sent once, broadcast once
  }
}

TEST_F(ProtocolTest, ReRegisteringReplacesTheHandler) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  std::atomic<int> second{0};
  b.proto->RegisterHandler(msg::kPing, [&](const Message&, const p2p::PeerId&) { ++second; });
  ASSERT_TRUE(a.proto->SendMessage(b.host->id(), a.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return second.load() == 1; }));
  EXPECT_EQ(b.pings.load(), 0);
}

TEST_F(ProtocolTest, SenderIdMustBeTheAuthenticatedPeer) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  ProtocolNode& c = AddNode("c");
  Connect(b, c);
  auto s = Raw(b, c);
  ASSERT_TRUE(s);
  // B claims to be A; then says something as itself, so we know the claim was read.
  ASSERT_TRUE(WriteText(*s, PingLine(b, a.host->id().ToString())));
  ASSERT_TRUE(WriteText(*s, EncodeLine(b.proto->CreateMessage("marker")).value()));
  ASSERT_TRUE(Eventually([&] { return c.observed.load() == 1; }));
  EXPECT_EQ(c.pings.load(), 0);
  EXPECT_FALSE(c.tables->HasConnectedEntry(a.host->id()));
  EXPECT_TRUE(c.tables->HasConnectedEntry(b.host->id()));
}

TEST_F(ProtocolTest, BannedPeerBadLineIsLoggedAndNextMessageClosesTheStream) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  b.tables->BanPeer(a.host->id(), std::chrono::minutes(5), "test");
  Connect(a, b);
  auto s = Raw(a, b);
  ASSERT_TRUE(s);
  const std::string json_error = "JSON-Fehler von " + ShortId(a.host->id());
  ASSERT_TRUE(WriteText(*s, "{not json\n"));
  ASSERT_TRUE(Eventually([&] { return CountLogs(json_error) >= 1; }));
  ASSERT_TRUE(WriteText(*s, PingLine(a)));
  uint8_t buf[8];
  auto r = s->Read(buf);  // ends once B closes its side
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(b.pings.load(), 0);
  EXPECT_EQ(b.observed.load(), 0);
  EXPECT_FALSE(b.tables->HasConnectedEntry(a.host->id()));
}

// A line is parsed while it arrives, whatever the writes cut it into: each good line reaches
// the handlers whole and as sent, a bad line is logged and skipped, and the lines around it
// still arrive.
TEST_F(ProtocolTest, LinesCutAnyWayArriveAsSentAndBadOnesAreSkipped) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  util::Mutex mu;
  std::vector<std::string> got;  // sender_name of every message observed, in order
  b.proto->SetOnMessageReceived([&](const Message& m, const p2p::PeerId&) {
    util::MutexLock lock(&mu);
    got.push_back(m.sender_name);
  });
  auto line = [&](const std::string& name) {
    Message m = a.proto->CreateMessage(msg::kPing, PingPayload{42}).value();
    m.sender_name = name;
    return EncodeLine(m).value();
  };
  // 2-, 3- and 4-byte characters, so that cuts fall inside them.
  const std::string wide =
      "gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac \xf0\x9f\x98\x80";
  const std::string one = line(wide);
  auto bytes = [](const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> names;  // as observed
    int json_errors;
  };
  const std::string l1 = line("n1");
  const std::string l2 = line("n2");
  const Case cases[] = {
      {"byte by byte", bytes(one), {wide}, 0},
      {"cut inside a character",
       {one.substr(0, one.find("\xe2") + 1), one.substr(one.find("\xe2") + 1)},
       {wide},
       0},
      {"newline alone", {one.substr(0, one.size() - 1), "\n"}, {wide}, 0},
      {"several lines in one write", {l1 + l2 + one}, {"n1", "n2", wide}, 0},
      {"a bad line between good ones", {l1 + "{\"type\":\"ping\",}\n" + l2}, {"n1", "n2"}, 1},
      {"data after the message", {l1.substr(0, l1.size() - 1) + " x\n" + l2}, {"n2"}, 1},
      {"an empty line", {"\n" + l1}, {"n1"}, 1},
      {"a bad line cut across writes", {"{\"type\":", "\"ping\" 7}\n", l2}, {"n2"}, 1},
  };
  const std::string json_error = "JSON-Fehler von " + ShortId(a.host->id());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      util::MutexLock lock(&mu);
      got.clear();
    }
    const int errors_before = CountLogs(json_error);
    auto s = Raw(a, b);
    ASSERT_TRUE(s);
    for (const std::string& w : c.writes) ASSERT_TRUE(WriteText(*s, w));
    ASSERT_TRUE(WriteText(*s, line("end")));
    ASSERT_TRUE(Eventually([&] {
      util::MutexLock lock(&mu);
      return !got.empty() && got.back() == "end";
    }));
    std::vector<std::string> names;
    {
      util::MutexLock lock(&mu);
      names.assign(got.begin(), got.end() - 1);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(CountLogs(json_error) - errors_before, c.json_errors);
    s->Close();
  }
}

// A block list is decoded block by block as its line arrives; what a handler reads of it is
// what the whole line decoded at once gives: the same blocks, or the same error (the message
// still arrives, its list failing as before). Lists in other places or of other types stay
// in the tree, and a list passed on is written as it came.
TEST_F(ProtocolTest, BlockListsReadAsTheyArriveDecodeAsTheWholeLine) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  util::Mutex mu;
  std::vector<Message> got;
  b.proto->SetOnMessageReceived([&](const Message& m, const p2p::PeerId&) {
    util::MutexLock lock(&mu);
    got.push_back(m);
  });
  ChainPayload three;
  for (uint64_t i = 1; i <= 3; ++i) {
    core::Block block;
    block.index = i;
    block.hash = "h" + std::to_string(i);
    block.transactions.push_back(core::NewCoinbaseTransaction(std::string(40, 'z'), i));
    three.blocks.push_back(block);
  }
  const std::string list = EncodePayload(three).value();
  const std::string block2 = core::EncodeBlock(three.blocks[1]).value();
  std::string bad_second = list;
  bad_second.replace(bad_second.find(block2), block2.size(), R"({"index":"two"})");
  const std::string sender = a.host->id().ToString();
  const auto envelope = [&](std::string_view type, std::string_view payload) {
    return util::Format(R"({"type":"%s","sender_name":"a","sender_id":"%s","sender_role":"",)"
                        R"("payload":%s,"chain_height":9})",
                        type, sender, payload);
  };
  struct Case {
    const char* name;
    std::string line;  // without its newline
    bool streamed;     // its blocks were taken as they came
  };
  const Case cases[] = {
      {"response_blocks", envelope(msg::kResponseBlocks, list), true},
      {"response_chain", envelope(msg::kResponseChain, list), true},
      {"a block that fails", envelope(msg::kResponseBlocks, bad_second), true},
      {"an empty list", envelope(msg::kResponseBlocks, R"({"blocks":[]})"), true},
      {"a null list", envelope(msg::kResponseBlocks, R"({"blocks":null})"), false},
      {"a list that is no array", envelope(msg::kResponseBlocks, R"({"blocks":{"a":1}})"), false},
      {"another type", envelope("mystery", list), false},
      {"the type after the payload",
       util::Format(R"({"sender_id":"%s","payload":%s,"type":"response_blocks"})", sender, list),
       false},
      {"a payload that repeats",
       envelope(msg::kResponseBlocks, list).replace(1, 0, R"("payload":{"blocks":[1]},)"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message want = DecodeMessage(c.line).value();
    const auto want_list = want.PayloadAs<ChainPayload>();
    for (size_t piece : {size_t{7}, c.line.size() + 1}) {
      SCOPED_TRACE(piece);
      {
        util::MutexLock lock(&mu);
        got.clear();
      }
      auto s = Raw(a, b);
      ASSERT_TRUE(s);
      const std::string text = c.line + "\n";
      for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(WriteText(*s, std::string_view(text).substr(at, piece)));
      }
      ASSERT_TRUE(Eventually([&] {
        util::MutexLock lock(&mu);
        return got.size() == 1;
      }));
      Message m;
      {
        util::MutexLock lock(&mu);
        m = got[0];
      }
      EXPECT_EQ(m.streamed_blocks != nullptr, c.streamed);
      const auto read = m.PayloadAs<ChainPayload>();
      const auto shared = m.BlockList();
      ASSERT_EQ(read.ok(), want_list.ok());
      ASSERT_EQ(shared.ok(), want_list.ok());
      if (want_list.ok()) {
        EXPECT_EQ(read->blocks, want_list->blocks);
        EXPECT_EQ(shared.value()->blocks, want_list->blocks);
        EXPECT_EQ(EncodeLine(m).value(), EncodeLine(want).value());
      } else {
        EXPECT_EQ(read.error().message(), want_list.error().message());
        EXPECT_EQ(shared.error().message(), want_list.error().message());
      }
      s->Close();
    }
  }
}

// A line cut off by the end of its stream, however much of it came, reaches no handler.
TEST_F(ProtocolTest, LineCutByTheStreamsEndIsNotDispatched) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  Message m = a.proto->CreateMessage(msg::kPing);
  m.payload = R"({"pad":")" + std::string(300'000, 'p') + R"("})";
  const std::string full = EncodeLine(m).value();
  for (size_t cut : {size_t{1}, full.size() / 2, full.size() - 2, full.size() - 1}) {
    SCOPED_TRACE(cut);
    auto s = Raw(a, b);
    ASSERT_TRUE(s);
    ASSERT_TRUE(WriteText(*s, full.substr(0, cut)));
    ASSERT_TRUE(s->CloseWrite().ok());
    uint8_t buf[8];
    EXPECT_FALSE(s->Read(buf).ok());  // B read to the end and closed
  }
  EXPECT_EQ(b.pings.load(), 0);
  EXPECT_EQ(b.observed.load(), 0);
  auto s = Raw(a, b);
  ASSERT_TRUE(WriteText(*s, full));
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 1; }));
}

TEST_F(ProtocolTest, EndlessLineResetsAndStrikes) {
  ProtocolLimits limits;
  limits.max_line = 4096;
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b", limits);
  ProtocolNode& honest = AddNode("h");
  Connect(a, b);
  Connect(honest, b);
  auto s = Raw(a, b);
  ASSERT_TRUE(s);
  const std::string chunk(1024, 'x');
  bool reset = false;
  for (int i = 0; i < 1000 && !reset; ++i) reset = !WriteText(*s, chunk);
  EXPECT_TRUE(reset);
  ASSERT_TRUE(Eventually([&] { return b.tables->StrikeCount(a.host->id()) == 1; }));
  ASSERT_TRUE(
      honest.proto->SendMessage(b.host->id(), honest.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 1; }));
}

// A link that drops, or a stream that is reset, while a line is half sent ends the stream; it
// costs the honest peer behind it nothing.
TEST_F(ProtocolTest, DroppedLinkOrResetStreamMidLineIsNoStrike) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  const std::string line = PingLine(a);
  for (const bool cut_link : {true, false}) {
    SCOPED_TRACE(cut_link ? "link cut" : "stream reset");
    Connect(a, b);
    auto s = Raw(a, b);
    ASSERT_TRUE(s);
    ASSERT_TRUE(WriteText(*s, line.substr(0, line.size() / 2)));
    if (cut_link) {
      net_.Partition({a.host->id()}, {b.host->id()});
      net_.Heal();
    } else {
      s->Reset();
    }
    ASSERT_TRUE(Eventually([&] { return !cut_link || b.host->ConnectedPeers().empty(); }));
  }
  Connect(a, b);
  auto s = Raw(a, b);
  ASSERT_TRUE(WriteText(*s, line));
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 1; }));
  EXPECT_EQ(b.tables->StrikeCount(a.host->id()), 0);
}

TEST_F(ProtocolTest, BurstIsCutToTheBudgetWithOneStrike) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  ProtocolNode& honest = AddNode("h");
  Connect(a, b);
  Connect(honest, b);
  auto s = Raw(a, b);
  ASSERT_TRUE(s);
  const std::string line = PingLine(a);
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += line;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(WriteText(*s, batch));  // 10,000 messages
  ASSERT_TRUE(s->CloseWrite().ok());
  uint8_t buf[8];
  EXPECT_FALSE(s->Read(buf).ok());  // B read everything and closed
  // The clock stands still, so exactly the burst passed.
  EXPECT_EQ(b.pings.load(), 2000);
  EXPECT_EQ(b.tables->StrikeCount(a.host->id()), 1);

  ASSERT_TRUE(
      honest.proto->SendMessage(b.host->id(), honest.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 2001; }));
}

// Fresh identities, four streams each, every stream one line that never ends: the lines
// in hand across all of them stay within one budget, the memory goes back afterwards, a
// block from an honest peer still arrives, and the offenders end banned.
class LineFloodTest : public ProtocolTest {
 protected:
  struct Scale {
    size_t max_line, budget, line;
  };
  static Scale ScaleOfRun() {
    // ZOVUDUV_LINE_FLOOD_FULL=1 runs the attack at the program's own sizes, to measure it.
    if (const char* full = std::getenv("ZOVUDUV_LINE_FLOOD_FULL"); full && full[0] == '1') {
      return {ProtocolLimits{}.max_line, kPartialLineBudget, size_t{70} << 20};
    }
    return {size_t{4} << 20, size_t{8} << 20, size_t{5} << 20};
  }
  // Resident peak and heap in use, in bytes.
  static size_t PeakResident() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<size_t>(u.ru_maxrss) * 1024;
  }
  static size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  }
  // What the allocator holds from the system, used or not.
  static size_t HeapHeld() {
    const struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
  }
};

TEST_F(LineFloodTest, EndlessLinesFromManyIdentitiesStayWithinOneBudget) {
  const Scale scale = ScaleOfRun();
  const bool unbounded = std::getenv("ZOVUDUV_LINE_FLOOD_NO_BUDGET") != nullptr;
  // As the program does at start-up (ZOVUDUV_LINE_FLOOD_NO_BUDGET measures it without both).
  // (The sanitizer's allocator refuses the setting; its memory is not checked below.)
  [[maybe_unused]] const bool mapped = !unbounded && util::GiveLargeBlocksBack();
  LineBudget budget(unbounded ? SIZE_MAX : scale.budget);
  ProtocolLimits limits;
  limits.max_line = scale.max_line;
  limits.line_budget = &budget;
  ProtocolNode& victim = AddNode("victim", limits);
  std::atomic<int> blocks{0};
  victim.proto->RegisterHandler(msg::kNewBlock,
                                [&](const Message&, const p2p::PeerId&) { ++blocks; });
  ProtocolNode& honest = AddNode("honest");
  Connect(honest, victim);
  std::vector<ProtocolNode*> attackers;
  for (int i = 0; i < 5; ++i) {
    attackers.push_back(&AddNode("sybil" + std::to_string(i)));
    Connect(*attackers.back(), victim);
  }
  const size_t heap_before = HeapInUse();
  const size_t peak_before = PeakResident();

  const std::string head = R"({"type":"ping","payload":")";
  const std::string chunk(256 * 1024, 'a');
  auto flood = [&] {
    std::vector<std::thread> writers;
    for (ProtocolNode* a : attackers) {
      if (victim.tables->IsBanned(a->host->id())) continue;
      for (int s = 0; s < 4; ++s) {
        // Strikes from the last flood may ban and drop the identity at any moment, so a
        // stream that cannot be opened is no failure here.
        const std::string protocols[] = {std::string(kProtocolId)};
        auto opened = a->host->NewStream(victim.host->id(), protocols);
        if (!opened.ok()) continue;
        std::shared_ptr<p2p::Stream> stream = *opened;
        writers.emplace_back([stream, &head, &chunk, &scale] {
          if (!WriteText(*stream, head)) return;
          for (size_t sent = 0; sent < scale.line; sent += chunk.size()) {
            if (!WriteText(*stream, chunk)) return;  // reset by the victim
          }
        });
      }
    }
    return writers;
  };
  std::vector<std::thread> writers = flood();
  Message block = honest.proto->CreateMessage(msg::kNewBlock);
  block.payload = R"({"block":{"index":7,"pad":")" + std::string(100'000, 'b') + R"("}})";
  ASSERT_TRUE(honest.proto->SendMessage(victim.host->id(), block).ok());
  EXPECT_TRUE(Eventually([&] { return blocks.load() == 1; }));
  for (auto& w : writers) w.join();
  // Four strikes for each identity's four lines; their next try bans them.
  writers = flood();
  for (auto& w : writers) w.join();
  for (ProtocolNode* a : attackers) {
    EXPECT_TRUE(Eventually([&] { return victim.tables->IsBanned(a->host->id()); }))
        << a->tables->node_name();
  }
  // Only what the honest reader keeps for its next line.
  EXPECT_TRUE(Eventually([&] { return budget.used() < (size_t{1} << 20); }));
  EXPECT_FALSE(victim.tables->IsBanned(honest.host->id()));
  ASSERT_TRUE(honest.proto->SendMessage(victim.host->id(), block).ok());
  EXPECT_TRUE(Eventually([&] { return blocks.load() == 2; }));

  const size_t peak = PeakResident();
  const size_t heap_after = HeapInUse();
  CloseAll();  // the readers hold charges of `budget`
  std::printf(
      "line flood: resident peak %zu -> %zu MiB (+%zu MiB), heap in use %zu -> %zu MiB, held "
      "from the system afterwards %zu MiB\n",
      peak_before >> 20, peak >> 20, (peak - peak_before) >> 20, heap_before >> 20,
      heap_after >> 20, HeapHeld() >> 20);
#if !defined(__SANITIZE_ADDRESS__) && !ZV_HAS_ASAN
  if (mapped) {
    // The budget, the streams' windows and the writers' buffers; the sanitizer's own
    // bookkeeping would swamp this.
    EXPECT_LT(peak - peak_before, scale.budget + scale.max_line + (size_t{64} << 20));
    EXPECT_LT(heap_after, heap_before + (size_t{8} << 20));
  }
#endif
}

TEST_F(ProtocolTest, AtMostFourInboundStreamsPerPeer) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  ProtocolNode& honest = AddNode("h");
  Connect(a, b);
  Connect(honest, b);
  std::vector<std::shared_ptr<p2p::Stream>> streams;
  for (int i = 0; i < 100; ++i) {
    auto s = Raw(a, b);
    ASSERT_TRUE(s);
    (void)WriteText(*s, PingLine(a));
    streams.push_back(s);
  }
  std::atomic<int> resets{0};
  std::vector<std::thread> readers;
  for (auto& s : streams) {
    readers.emplace_back([&resets, s] {
      uint8_t buf[8];
      if (!s->Read(buf).ok()) ++resets;
    });
  }
  ASSERT_TRUE(Eventually([&] { return resets.load() >= 96; }));
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 4; }));
  ASSERT_TRUE(
      honest.proto->SendMessage(b.host->id(), honest.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 5; }));
  for (auto& s : streams) s->Reset();
  for (auto& t : readers) t.join();
  EXPECT_EQ(resets.load(), 100);
}

TEST_F(ProtocolTest, BlockRequestsRunOnTheBoundedPool) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  b.proto->RegisterHandler(msg::kRequestBlocks, [&](const Message&, const p2p::PeerId&) {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  auto s = Raw(a, b);
  ASSERT_TRUE(s);
  const std::string req =
      EncodeLine(a.proto->CreateMessage(msg::kRequestBlocks, RequestBlocksPayload{1, 2000}).value())
          .value();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteText(*s, req));
  // The reading task is never held up: later messages still arrive.
  ASSERT_TRUE(WriteText(*s, PingLine(a)));
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 1 && started.load() == 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  // One ran, one was queued; the other 48 were dropped.
  ASSERT_TRUE(WriteText(*s, PingLine(a)));
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 2; }));
  EXPECT_EQ(started.load(), 2);
}

TEST_F(ProtocolTest, FailedWriteThenGoodRetryCountsOneSuccess) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  ListAsConnected(a, b);
  ASSERT_TRUE(a.proto->SendMessage(b.host->id(), a.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 1; }));
  // B's handler goes away and resets its inbound streams: A's pooled stream is dead.
  b.proto.reset();
  ASSERT_TRUE(Eventually([&] { return b.host->NumStreams(a.host->id()) == 0; }));
  b.proto =
      std::make_unique<ProtocolHandler>(b.host.get(), b.tables.get(), ProtocolLimits{}, &clock_);
  b.proto->RegisterHandler(msg::kPing, [&](const Message&, const p2p::PeerId&) { ++b.pings; });

  ASSERT_TRUE(a.proto->SendMessage(b.host->id(), a.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 2; }));
  const PeerInfo after = a.tables->GetConnectedEntry(b.host->id()).value();
  EXPECT_EQ(after.send_successes, 2u);
  EXPECT_EQ(after.send_failures, 0u);
  EXPECT_EQ(a.proto->pooled_streams(), 1u);
}

// A payload produced in pieces goes out as the very bytes SendMessage writes for it whole, on
// a stream of its own, however the producer cuts it. A producer that puts nothing sends
// nothing; one that fails resets its line, which reaches no handler. A line whose stream
// breaks part-way is produced and sent again on a fresh stream.
TEST_F(ProtocolTest, PayloadInPiecesIsTheWholeLine) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  Connect(a, b);
  ListAsConnected(a, b);
  // A raw peer keeping the bytes of each stream; it resets the first one after one read when
  // asked to.
  std::unique_ptr<p2p::Host> raw = net_.NewHost().value();
  ASSERT_TRUE(a.host->Connect({raw->id(), raw->ListenAddrs()}).ok());
  util::Mutex mu;
  std::vector<std::string> streams;  // the bytes of each stream that ended
  std::atomic<bool> reset_first{false};
  raw->SetStreamHandler(std::string(kProtocolId), [&](std::shared_ptr<p2p::Stream> s) {
    std::string bytes;
    uint8_t buf[65536];
    for (;;) {
      auto n = s->Read(buf);
      if (!n.ok()) break;
      bytes.append(reinterpret_cast<const char*>(buf), *n);
      if (reset_first.exchange(false)) {
        s->Reset();
        return;
      }
    }
    util::MutexLock lock(&mu);
    streams.push_back(std::move(bytes));
  });
  const auto stream_count = [&] {
    util::MutexLock lock(&mu);
    return streams.size();
  };

  Message m = a.proto->CreateMessage(msg::kResponseBlocks);
  m.chain_height = 77;
  m.last_block_hash = "tip";
  const std::string big(3'000'000, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool break_first;
  };
  const Case cases[] = {
      {"one piece", {R"({"blocks":[1,2]})"}, false},
      {"cut anywhere, with empty pieces", {"", R"({"blo)", "", R"(cks":[1,)", R"(2]})"}, false},
      {"megabytes", {R"({"blocks":[")", big, "\",\"", big, R"("]})"}, false},
      {"megabytes on a stream that breaks", {R"({"blocks":[")", big, "\",\"", big, R"("]})"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message whole = m;
    for (const std::string& p : c.pieces) whole.payload += p;
    const std::string want = EncodeLine(whole).value();
    const size_t before = stream_count();
    reset_first = c.break_first;
    int produced = 0;
    auto sent = a.proto->SendMessageInPieces(
        raw->id(), m, [&](const ProtocolHandler::PayloadPut& put) -> util::Result<> {
          ++produced;
          for (const std::string& p : c.pieces) ZV_RETURN_IF_ERROR(put(p));
          return util::Ok();
        });
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_TRUE(sent.value());
    EXPECT_EQ(produced, c.break_first ? 2 : 1);
    ASSERT_TRUE(Eventually([&] { return stream_count() == before + 1; }));
    util::MutexLock lock(&mu);
    EXPECT_TRUE(streams.back() == want) << streams.back().size() << " bytes, want " << want.size();
  }

  // Nothing to put, or a producer that fails part-way: B's handlers see nothing.
  auto none =
      a.proto->SendMessageInPieces(b.host->id(), a.proto->CreateMessage(msg::kPing),
                                   [](const ProtocolHandler::PayloadPut& put) { return put(""); });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  auto failed =
      a.proto->SendMessageInPieces(b.host->id(), a.proto->CreateMessage(msg::kPing),
                                   [](const ProtocolHandler::PayloadPut& put) -> util::Result<> {
                                     ZV_RETURN_IF_ERROR(put(R"({"n":)"));
                                     return util::Error("store gone");
                                   });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "store gone");
  ASSERT_TRUE(a.proto->SendMessage(b.host->id(), a.proto->CreateMessage(msg::kPing)).ok());
  ASSERT_TRUE(Eventually([&] { return b.pings.load() == 1; }));
  EXPECT_EQ(b.observed.load(), 1);
  EXPECT_EQ(CountLogs("JSON-Fehler von " + ShortId(a.host->id())), 0);
  raw->Close();
}

TEST_F(ProtocolTest, UnreachablePeerRecordsAStreamFailure) {
  ProtocolNode& a = AddNode("a");
  ProtocolNode& b = AddNode("b");
  ListAsConnected(a, b);
  net_.FailDials(b.host->id(), -1);
  auto r = a.proto->SendMessage(b.host->id(), a.proto->CreateMessage(msg::kPing));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("stream öffnen fehlgeschlagen: "))
      << r.error().message();
  const PeerInfo after = a.tables->GetConnectedEntry(b.host->id()).value();
  EXPECT_EQ(after.send_failures, 1u);
  EXPECT_TRUE(after.last_failure_msg.starts_with("stream: ")) << after.last_failure_msg;
}

TEST_F(ProtocolTest, BroadcastKeepsAtMostSixteenSendsInFlight) {
  ProtocolNode& a = AddNode("a");
  std::vector<ProtocolNode*> sinks;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 20; ++i) {
    ProtocolNode& n = AddNode("s" + std::to_string(i));
    // A sink that takes the stream but never reads, so writes block on a full window.
    n.proto.reset();
    n.host->SetStreamHandler(std::string(kProtocolId), [&](std::shared_ptr<p2p::Stream> s) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      s->Reset();
    });
    Connect(a, n);
    ListAsConnected(a, n);
    sinks.push_back(&n);
  }
  Message big = a.proto
                    ->CreateMessage(msg::kNotification,
                                    NotificationPayload{.message = std::string(1 << 20, 'm')})
                    .value();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    a.proto->BroadcastMessage(big);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return a.proto->sends_in_flight() == kMaxSendsInFlight; }));
  EXPECT_FALSE(returned.load());
  // The write deadlines pass; slots free up and the rest start.
  while (!returned.load()) {
    clock_.Advance(std::chrono::seconds(11));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  caller.join();
  EXPECT_EQ(a.proto->peak_sends_in_flight(), kMaxSendsInFlight);
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::seconds(11));
    return a.proto->sends_in_flight() == 0;
  }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.proto.reset();
  for (ProtocolNode* n : sinks) n->host->Close();
}

// Broadcasts reuse their sender threads: many rounds to many peers start no more senders
// than there are slots, and every message arrives.
TEST_F(ProtocolTest, BroadcastsReuseAtMostSixteenSenders) {
  const auto senders = [] {
    int n = 0;
    for (const ruriro::TaskInfo& t : ruriro::RunningTasks()) n += t.name == "broadcastSender";
    return n;
  };
  const int before = senders();
  ProtocolNode& a = AddNode("a");
  std::vector<ProtocolNode*> peers;
  for (int i = 0; i < 24; ++i) {
    ProtocolNode& n = AddNode("p" + std::to_string(i));
    Connect(a, n);
    ListAsConnected(a, n);
    peers.push_back(&n);
  }
  constexpr int kRounds = 10;
  for (int r = 0; r < kRounds; ++r) a.proto->BroadcastMessage(a.proto->CreateMessage(msg::kPing));
  ASSERT_TRUE(Eventually([&] {
    for (const ProtocolNode* n : peers) {
      if (n->pings.load() != kRounds) return false;
    }
    return true;
  }));
  EXPECT_GE(senders() - before, 1);
  EXPECT_LE(senders() - before, kMaxSendsInFlight);
  EXPECT_TRUE(Eventually([&] { return a.proto->sends_in_flight() == 0; }));
  // The senders end with their handler.
  a.proto.reset();
  EXPECT_EQ(senders(), before);
}

TEST_F(ProtocolTest, BroadcastWithoutPeersReturnsAtOnce) {
  ProtocolNode& a = AddNode("a");
  a.proto->BroadcastMessage(a.proto->CreateMessage(msg::kPing));
  EXPECT_EQ(a.proto->peak_sends_in_flight(), 0);
}

}  // namespace
}  // namespace zovuduv::network
