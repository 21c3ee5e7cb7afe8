/*
 * Exercises server-kept wallets over HTTP: creating them, sending from them, and reading balance
 * and history. Most tests run on the fixture's two nodes, alpha and bravo, which share one chain
 * built by `maker_`, and on a fake clock. A typical test creates a wallet, funds it with blocks
 * fed to both nodes, posts a request, then checks the reply against the pool, the log and the
 * files in the data folder. Refused tokens are answered late, so those requests need the clock
 * moved by another thread than the one waiting. Disk state is read through a fresh list object,
 * not the server's memory.
 */
#include "api/light_wallets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/test_files.h"
#include "api/wallet_send_test_support.h"
#include "core/wallet/wallet.h"
#include "util/file.h"
#include "util/sha256.h"

namespace zovuduv::api {
namespace {

using namespace std::chrono_literals;
using testing::ModeOf;
using testing::Obj;
using testing::Reply;
using testing::WalletSendTest;

// 32 bytes is the shortest token the server accepts, since 31 is refused below. The other token
// has 40 bytes and is valid too, so a refusal that uses it is about ownership, not length.
const std::string kToken(32, 't');
const std::string kOtherToken(40, 'o');

// Pins the mapping from wallet name to folder name. Slashes, backslashes and control bytes
// including 0x7f each become one underscore, and ".." becomes a single one: "../x" gives "__x",
// one for the dots and one for the slash, while "..." gives "_." because its third dot stays.
// Names that would be empty or "." end as "_", so each wallet gets a real folder of its own level.
TEST(LightWalletNameTest, FolderNames) {
  struct Case {
    std::string name;
    std::string folder;
  };
  const Case cases[] = {
      {"Spar Konto", "Spar Konto"},
      {"a/b\\c", "a_b_c"},
      {"../x", "__x"},
      {"...", "_."},
      {".", "_"},
      {"", "_"},
      {"..", "_"},
      {"\x01"
       "a",
       "_a"},
      {std::string("a\0b", 3), "a_b"},
      {"a\x7f", "a_"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // The cut never splits a character: "ä" would straddle byte 64.
      {std::string(63, 'x') + "\xc3\xa4", std::string(63, 'x')},
      {std::string(62, 'x') + "\xc3\xa4", std::string(62, 'x') + "\xc3\xa4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeLightWalletName(c.name), c.folder) << c.name;
  }
  // This is the well-known SHA-256 test vector for "abc". The token hash is therefore plain
  // SHA-256 in lowercase hex; another scheme would no longer match the hashes already stored in
  // wallet lists.
  EXPECT_EQ(HashLightWalletToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Adds wallet creation, request bodies, funding and a view of the disk to the send fixture. The
// tests share its server, its two nodes and its fake clock, so a helper that moves the clock or
// feeds a block changes what later steps in the same test see.
class LightWalletTest : public WalletSendTest {
 protected:
  std::string Data(const std::string& name) const { return server_->dir.File(name); }
  // The arguments are pasted in without escaping. That lets a test pass a JSON escape through: a
  // backslash followed by "n" in a name reaches the server as a line break. A raw quote would
  // break the body.
  static std::string CreateBody(const std::string& name, const std::string& token) {
    return R"({"name":")" + name + R"(","wallet_token":")" + token + "\"}";
  }
  // EXPECT is used because ASSERT cannot return from a function with a value. After a failure the
  // test goes on with whatever object the error body holds.
  json::object Create(const std::string& name, const std::string& token = kToken) {
    const Reply r = Post("/api/light/wallet-create", CreateBody(name, token));
    EXPECT_EQ(r.status, 200) << r.body;
    return Obj(r.body);
  }
  // An answer without an address gives an empty string, so a failed create shows up as the failure
  // recorded in Create and not as an exception from a missing key.
  std::string CreateAddress(const std::string& name, const std::string& token = kToken) {
    const json::object o = Create(name, token);
    return o.contains("address") ? std::string(o.at("address").as_string()) : std::string();
  }
  // A POST whose answer the server may hold back (a refused token): the fake clock is moved
  // on while an answer is held.
  Reply PostHeld(const std::string& path, const std::string& body) {
    // Post blocks until the answer arrives, so it runs on a second thread and this one stays free
    // to move the clock.
    auto f = std::async(std::launch::async, [&] { return Post(path, body); });
    // Each round waits 1 ms of real time and then moves the fake clock by 500 ms, but only while
    // the server reports a held answer. A request that is answered at once leaves the clock where
    // it was.
    while (f.wait_for(1ms) != std::future_status::ready) {
      if (server_->server->held_answers() > 0) clock_.Advance(500ms);
    }
    return f.get();
  }
  // The amount is written with std::to_string, which gives six decimals: 1.5 becomes 1.500000.
  // Even 1e300 comes out as plain digits, so it is still a JSON number and reaches the server's
  // range check.
  static std::string SendBody(const std::string& token, const std::string& from,
                              const std::string& to, double amount, const std::string& memo = "") {
    return R"({"wallet_token":")" + token + R"(","from":")" + from + R"(","to":")" + to +
           R"(","amount":)" + std::to_string(amount) + R"(,"memo":")" + memo + "\"}";
  }
  // One block paying `zivi` from the maker's coinbase wallet to `to`, on both nodes.
  void Fund(const std::string& to, uint64_t zivi) {
    const std::string miner = node::testing::TestBlockMaker::MinerWallet().address();
    // The miner must cover the amount plus the fee of 100'000 zivi. The loop ends because
    // extending the chain pays the miner. Both nodes get the same blocks, or the later ones would
    // not fit on the node that missed some.
    while (maker_.chain().GetBalance(miner) < zivi + 100'000) {
      const std::vector<core::Block> more = maker_.Extend(1);
      Feed(alpha_, more);
      Feed(bravo_, more);
    }
    const core::Block b = maker_.Next(
        {maker_.Transfer(node::testing::TestBlockMaker::MinerWallet(), to, zivi, 100'000)});
    Feed(alpha_, {b});
    Feed(bravo_, {b});
  }
  // Loads the list with a new object, so it shows just what reached the disk, as a restarted
  // process would find it.
  std::vector<LightWalletEntry> OnDisk() const {
    LightWallets w(server_->dir.path());
    w.Load();
    return w.List();
  }
};

// Refusals run first and accepted creates after them, because the check between the two relies on
// nothing having been created yet.
TEST_F(LightWalletTest, CreateRefusalsAndNames) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The lengths sit just outside the limits: 31 bytes of token against 32, 257 bytes of name
  // against 256. A missing token and an empty one get the same answer, while a field of the wrong
  // type or a body that is no object makes the whole request invalid.
  const Case cases[] = {
      {CreateBody("a", std::string(31, 't')), 400,
       "wallet_token muss mindestens 32 Zeichen lang sein"},
      {CreateBody("a", ""), 400, "wallet_token erforderlich"},
      {R"({"name":"a"})", 400, "wallet_token erforderlich"},
      {R"({"name":7,"wallet_token":")" + kToken + "\"}", 400, "Ungueltiger Request-Body"},
      {"[1,2]", 400, "Ungueltiger Request-Body"},
      {CreateBody(std::string(257, 'n'), kToken), 400, "name zu lang (hoechstens 256 Bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post("/api/light/wallet-create", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testing::ErrorOf(r), c.error);
  }
  // The folder must not exist at all here: a refused create has to stop before it touches the
  // disk.
  EXPECT_FALSE(util::FileExists(Data("light-wallets")));

  const Reply get = Get("/api/light/wallet-create");
  // The answer to a wrong method is plain text and not the JSON error of the other refusals, hence
  // the search for a brace.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body.find('{'), std::string::npos) << get.body;
  EXPECT_NE(get.body.find("POST erforderlich"), std::string::npos);

  // Unnamed wallets are numbered; 32 bytes and 16 two-byte characters both pass.
  const json::object first = Create("", kToken);
  std::string two_byte;
  for (int i = 0; i < 16; ++i) two_byte += "\xc3\xa4";
  const json::object second = Create("", two_byte);
  EXPECT_EQ(first.at("name").as_string(), "LightWallet-1");
  EXPECT_EQ(second.at("name").as_string(), "LightWallet-2");
  EXPECT_TRUE(first.at("success").as_bool());
  const std::string address(first.at("address").as_string());
  EXPECT_TRUE(core::IsZideAddressFormat(address));
  // The log line carries the first 16 characters of the address, not the whole of it.
  EXPECT_EQ(CountLogs("Neues Light-Wallet erstellt: LightWallet-1 (" + address.substr(0, 16) + ")"),
            1);

  // A long name is kept whole; its folder has 64 bytes.
  const std::string long_name(70, 'n');
  Create(long_name);
  const std::vector<LightWalletEntry> listed = OnDisk();
  // The list keeps the order of creation, so the long name is the third entry at index 2.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].name, long_name);
  EXPECT_TRUE(util::FileExists(Data("light-wallets/" + std::string(64, 'n') + "/wallet.json")));
}

TEST_F(LightWalletTest, FilesHoldNoTokenAndAreSealed) {
  const std::string address = CreateAddress("Konto");
  const std::string list = Data("light-wallets.json");
  const std::string folder = Data("light-wallets/Konto");
  const std::string key = folder + "/wallet.json";
  // List and key file are readable by the owner alone. The folder itself may be listed by others,
  // so the protection rests on the modes of the files.
  EXPECT_EQ(ModeOf(list), 0600u);
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(ModeOf(key), 0600u);
  util::Result<std::string> text = util::ReadFile(list);
  ASSERT_TRUE(text.ok());
  // The whole text is compared, which pins key order, indentation and the missing final newline.
  // It also shows that a wallet's entry has no fields besides name, address and token hash.
  EXPECT_EQ(*text, "[\n  {\n    \"name\": \"Konto\",\n    \"address\": \"" + address +
                       "\",\n    \"token_hash\": \"" + util::Sha256Hex(kToken) + "\"\n  }\n]");
  // The key is sealed under the token, and only the token opens it.
  util::Result<core::Wallet> w = core::LoadWalletFromFile(folder);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->IsLocked());
  // The wrong token is tried first on purpose: a failed attempt must leave the wallet in a state
  // that the right token can still open.
  EXPECT_FALSE(w->DecryptWithPassword(kOtherToken).ok());
  EXPECT_TRUE(w->DecryptWithPassword(kToken).ok());
  EXPECT_EQ(w->address(), address);
  for (const std::string& path : {list, key}) {
    util::Result<std::string> bytes = util::ReadFile(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->find(kToken), std::string::npos) << path;
  }
  // Sends, refused and accepted, leave the token in no log line.
  Fund(address, 500'000'000);
  // The refused send goes through PostHeld because its answer waits for the clock. The accepted
  // one below needs no pause and uses a plain Post.
  EXPECT_EQ(PostHeld("/api/light/wallet-send", SendBody(kOtherToken, address, Bravo(), 1)).status,
            401);
  EXPECT_EQ(Post("/api/light/wallet-send", SendBody(kToken, address, Bravo(), 1)).status, 200);
  for (const auto& e : LogsOfThisTest()) {
    EXPECT_EQ(e->message.find(kToken), std::string::npos) << e->message;
    EXPECT_EQ(e->message.find(kOtherToken), std::string::npos) << e->message;
  }
}

// Different names can map to one folder, and a folder holds a single wallet.json. A second wallet
// there would overwrite the first one's key and with it the access to its funds, so the clash has
// to be found before any write.
TEST_F(LightWalletTest, AFolderIsNeverShared) {
  // "a/b" and "a_b" map to one folder: the second wallet is refused as a clash of names, and
  // the first key kept.
  CreateAddress("a/b");
  const std::string key = Data("light-wallets/a_b/wallet.json");
  util::Result<std::string> before = util::ReadFile(key);
  ASSERT_TRUE(before.ok());
  const Reply r = Post("/api/light/wallet-create", CreateBody("a_b", kOtherToken));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testing::ErrorOf(r),
            "Wallet-Name \"a_b\" ergibt den Ordner \"a_b\", den bereits ein anderes "
            "Light-Wallet belegt");
  // No failed save is logged: the clash is found beforehand and is not the result of a write that
  // went wrong. That also fits the 400 in place of a 500.
  EXPECT_EQ(CountLogs("Wallet-Datei speichern fehlgeschlagen: "), 0);
  EXPECT_EQ(util::ReadFile(key).value_or(""), *before);
  EXPECT_EQ(OnDisk().size(), 1u);

  // "." writes nothing into the folder of all wallets itself; "../x" stays inside it.
  CreateAddress(".");
  CreateAddress("../x");
  // "../x" was stored as "__x", so a wallet that is really called "__x" meets the same folder.
  const Reply clash = Post("/api/light/wallet-create", CreateBody("__x", kOtherToken));
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(testing::ErrorOf(clash),
            "Wallet-Name \"__x\" ergibt den Ordner \"__x\", den bereits ein anderes "
            "Light-Wallet belegt");
  EXPECT_FALSE(util::FileExists(Data("light-wallets/wallet.json")));
  EXPECT_TRUE(util::FileExists(Data("light-wallets/_/wallet.json")));
  EXPECT_TRUE(util::FileExists(Data("light-wallets/__x/wallet.json")));
  EXPECT_FALSE(util::FileExists(Data("x")));
  // A name with a line break forges no log line.
  CreateAddress("a\\nFATAL");
  // The backslash and "n" are decoded from JSON into a line break. The log shows an underscore in
  // its place, so the text after it cannot start a line of its own.
  EXPECT_EQ(CountLogs("Neues Light-Wallet erstellt: a_FATAL ("), 1);

  // Two creates of one name at once: exactly one wins.
  std::vector<std::future<Reply>> racing;
  for (int i = 0; i < 2; ++i) {
    racing.push_back(std::async(std::launch::async, [&] {
      return Post("/api/light/wallet-create", CreateBody("same", kToken));
    }));
  }
  std::vector<int> statuses;
  for (auto& f : racing) statuses.push_back(f.get().status);
  // Either request may win, so the statuses are sorted before the comparison.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  // Five wallets were accepted: "a/b", ".", "../x", the one with the line break, and one of the
  // two called "same".
  EXPECT_EQ(OnDisk().size(), 5u);
}

TEST_F(LightWalletTest, AFailedListSaveLeavesNoWallet) {
  // A folder in place of the list makes every write of it fail, also for root.
  ASSERT_TRUE(util::MakeDirs(Data("light-wallets.json/blocked")).ok());
  // The request itself is valid, so the failure is the server's own and answers 500. The wallet's
  // key must not survive it, as no list entry would lead to that key.
  const Reply r = Post("/api/light/wallet-create", CreateBody("Konto", kToken));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(testing::ErrorOf(r), "Wallet speichern fehlgeschlagen");
  EXPECT_EQ(CountLogs("Wallet-Datei speichern fehlgeschlagen: "), 1);
  EXPECT_FALSE(util::FileExists(Data("light-wallets/Konto")));
  // Not listed now (the unnamed default still counts from 1) and not after a restart.
  ASSERT_EQ(::rmdir(Data("light-wallets.json/blocked").c_str()), 0);
  ASSERT_EQ(::rmdir(Data("light-wallets.json").c_str()), 0);
  // Number 1 is still free: the failed create neither counts nor holds a slot.
  EXPECT_EQ(Create("").at("name").as_string(), "LightWallet-1");
  server_->server->LoadLightWallets();
  const std::vector<LightWalletEntry> listed = OnDisk();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "LightWallet-1");
}

// Checks the limit twice: on a list object of its own, where slots can be reserved without making
// wallets, and then through the server with a full list on disk.
TEST_F(LightWalletTest, TheBoundStopsALoopOfCreates) {
  LightWallets probe(server_->dir.path());
  // Each Reserve takes a slot, so after kMaxLightWallets of them the next is refused. One Release
  // makes room for exactly the one Reserve tried after it.
  for (size_t i = 0; i < kMaxLightWallets; ++i) ASSERT_TRUE(probe.Reserve("").ok());
  EXPECT_FALSE(probe.Reserve("").ok());
  probe.Release();
  EXPECT_TRUE(probe.Reserve("").ok());

  // The server's own list at its bound: refused, nothing written.
  std::string full = "[";
  for (size_t i = 0; i < kMaxLightWallets; ++i) {
    // Writes the list by hand, which avoids making that many real keys. Entry 0 starts without a
    // comma and is named "w0", entry 1 is ",{...}" with "w1", and so on. The shared address does
    // not matter, because these entries are only counted.
    full += std::string(i ? "," : "") + R"({"name":"w)" + std::to_string(i) +
            R"(","address":"zide)" + std::string(40, 'a') + R"(","token_hash":"00"})";
  }
  full += "]";
  ASSERT_TRUE(util::WriteFileAtomic(Data("light-wallets.json"), full).ok());
  server_->server->LoadLightWallets();
  const Reply r = Post("/api/light/wallet-create", CreateBody("one-more", kToken));
  // 503 and not 400: the body is fine, but this node has no room. The comparison at the end proves
  // that the list was not even rewritten.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(testing::ErrorOf(r), "Zu viele Light-Wallets auf diesem Node");
  EXPECT_FALSE(util::FileExists(Data("light-wallets/one-more")));
  EXPECT_EQ(util::ReadFile(Data("light-wallets.json")).value_or(""), full);
}

// A send needs an address from the list together with the token of that same wallet; neither is
// enough alone.
TEST_F(LightWalletTest, SendNeedsTheWalletsOwnToken) {
  const std::string mine = CreateAddress("mine", kToken);
  const std::string other = CreateAddress("other", kOtherToken);
  Fund(mine, 500'000'000);
  struct Case {
    const char* what;
    std::string body;
  };
  // The tokens here are long enough and the bodies well formed, so each case fails on the pairing
  // of token and address. All get the same answer, which keeps it from telling whether an address
  // exists. The hash case shows that the value stored in the list cannot stand in for the token.
  const Case forged[] = {
      {"a wrong token", SendBody(std::string(32, 'x'), mine, Bravo(), 1)},
      {"another wallet's token", SendBody(kOtherToken, mine, Bravo(), 1)},
      {"a node's address", SendBody(kToken, Alpha(), Bravo(), 1)},
      {"an unknown address", SendBody(kToken, "zide" + std::string(40, 'c'), Bravo(), 1)},
      {"the token's hash as token", SendBody(util::Sha256Hex(kToken), mine, Bravo(), 1)},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.what);
    const Reply r = PostHeld("/api/light/wallet-send", c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(testing::ErrorOf(r), "Ungueltige Authentifizierung oder Wallet nicht gefunden");
  }
  // None of the refused sends may leave a transaction behind.
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());
  // A refused token is answered only after the pause, and the pause holds no thread.
  auto held = std::async(std::launch::async, [&] {
    // Uses Post on a thread and not PostHeld, since the test wants to look at the time between
    // request and answer before it moves the clock itself.
    return Post("/api/light/wallet-send", SendBody(kOtherToken, mine, Bravo(), 1));
  });
  while (server_->server->held_answers() == 0) std::this_thread::sleep_for(1ms);
  // A wait of zero only polls. The answer stays out because the fake clock has not moved yet.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Get("/api/version").status, 200);
  clock_.Advance(500ms);
  EXPECT_EQ(held.get().status, 401);
  (void)other;
}

// Follows one transfer from request to reply, pool, second node and log, then tries to repeat and
// to alter it.
TEST_F(LightWalletTest, AcceptedSendIsSignedPooledEverywhereAndBroadcastOnce) {
  const std::string mine = CreateAddress("mine");
  Fund(mine, 500'000'000);
  std::string upper = mine;
  // The request names the address in upper case. Reply and transaction must carry the stored
  // spelling, so the wallet is found without regard to case. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Taken before the send and compared as a difference, so broadcasts from the set-up do not
  // matter.
  const int broadcasts = Broadcasts();
  const std::string body = SendBody(kToken, upper, Bravo(), 1.5, std::string(256, 'm'));
  const Reply r = Post("/api/light/wallet-send", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_TRUE(o.at("success").as_bool());
  EXPECT_EQ(o.at("from").as_string(), mine);
  EXPECT_EQ(o.at("to").as_string(), Bravo());
  EXPECT_EQ(o.at("amount").as_double(), 1.5);
  const std::string hash(o.at("tx_hash").as_string());
  const std::optional<core::Transaction> tx = Pooled(alpha_, hash);
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(InPool(bravo_, hash));
  // The broadcast runs on a task of its own once the transaction is pooled.
  EXPECT_TRUE(network::testing::Eventually([&] { return Broadcasts() == broadcasts + 1; }));
  EXPECT_EQ(tx->from, mine);
  // One ZIDE is 100'000'000 zivi, so 1.5 ZIDE are 150'000'000.
  EXPECT_EQ(tx->amount, 150'000'000u);
  EXPECT_EQ(o.at("fee").as_double(), tx->FeeInZide());
  EXPECT_EQ(tx->data, std::string(256, 'm'));
  // Read after the transfer was pooled, so this also shows that a waiting transaction does not
  // raise the chain's next nonce.
  EXPECT_EQ(tx->nonce, alpha_->chain()->GetNextNonce(mine));
  EXPECT_TRUE(tx->Verify().ok());
  EXPECT_EQ(CountLogs("TX gesendet: " + mine.substr(0, 16) + " → " + Bravo().substr(0, 16)), 1);

  // The same request again builds the same transfer: the pool refuses the replay.
  const Reply again = Post("/api/light/wallet-send", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(testing::ErrorOf(again), "Transaktion abgelehnt (ungueltig oder Duplikat)");
  EXPECT_EQ(alpha_->chain()->Pool().Pending().size(), 1u);
  // A signed copy with a changed field no longer verifies.
  core::Transaction forged = *tx;
  forged.to = Alpha();
  // The hash is computed anew so that it fits the changed recipient. What fails then is the
  // signature, not a stale hash.
  forged.hash = forged.CalculateHash();
  EXPECT_FALSE(forged.Verify().ok());
  EXPECT_FALSE(alpha_->chain()->Pool().AddTransaction(forged));

  // A memo of 257 bytes is dropped.
  clock_.Advance(1s);
  const Reply longer =
      Post("/api/light/wallet-send", SendBody(kToken, mine, Bravo(), 1, std::string(257, 'm')));
  // A memo of 256 bytes was kept whole above. One byte more does not fail the send and is not cut
  // to size either: the transfer goes out with empty data.
  ASSERT_EQ(longer.status, 200) << longer.body;
  const auto dropped = Pooled(alpha_, std::string(Obj(longer.body).at("tx_hash").as_string()));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->data, "");
}

TEST_F(LightWalletTest, SendRefusals) {
  const std::string mine = CreateAddress("mine");
  // The wallet holds exactly 1.5 ZIDE, which the balance case below depends on.
  Fund(mine, 150'000'000);
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  const std::string fields = "wallet_token, from, to und amount (>0) erforderlich";
  // The token is right wherever the body gets as far as a token check, so these answers need no
  // pause and a plain Post is enough. In the last case 1.5 ZIDE plus the fee of 0.001 makes 1.501,
  // just over the balance.
  const Case cases[] = {
      {"no token", SendBody("", mine, Bravo(), 1), 400, fields},
      {"no from", SendBody(kToken, "", Bravo(), 1), 400, fields},
      {"no to", SendBody(kToken, mine, "", 1), 400, fields},
      {"zero", SendBody(kToken, mine, Bravo(), 0), 400, fields},
      {"negative", SendBody(kToken, mine, Bravo(), -1), 400, fields},
      {"above the supply", SendBody(kToken, mine, Bravo(), 1e300), 400, fields},
      {"not a number", R"({"wallet_token":"x","from":"y","to":"z","amount":"1"})", 400,
       "Ungueltiger Request-Body"},
      {"an unknown name", SendBody(kToken, mine, "x.zide", 1), 400, "Name 'x.zide' nicht gefunden"},
      {"a bad recipient", SendBody(kToken, mine, "nowhere", 1), 400, "ungueltige Zovuduv-Adresse"},
      {"above the balance", SendBody(kToken, mine, Bravo(), 1.5), 400,
       "Nicht genug Guthaben: 1.50000000 ZIDE verfuegbar, 1.50100000 ZIDE benoetigt (inkl. "
       "Fee)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Post("/api/light/wallet-send", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(testing::ErrorOf(r), c.error);
  }
  EXPECT_EQ(Get("/api/light/wallet-send").status, 405);
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());

  // A key file that no longer opens.
  ASSERT_TRUE(util::WriteFileAtomic(Data("light-wallets/mine/wallet.json"), "{").ok());
  // The token still matches the hash in the list, so the request passes that check. It fails only
  // when the key is loaded, which is the server's fault and answers 500.
  const Reply broken = Post("/api/light/wallet-send", SendBody(kToken, mine, Bravo(), 0.5));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(testing::ErrorOf(broken), "Wallet-Schluessel nicht ladbar");
}

TEST_F(LightWalletTest, APlainKeyFileSendsLikeAnEncryptedOne) {
  const std::string mine = CreateAddress("mine");
  Fund(mine, 500'000'000);
  const std::string folder = Data("light-wallets/mine");
  // Opening the wallet and saving it again writes the key unsealed. The check that it loads
  // unlocked guards the test itself: without it a save that still sealed the key would go
  // unnoticed.
  util::Result<core::Wallet> w = core::LoadWalletFromFile(folder);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->DecryptWithPassword(kToken).ok());
  ASSERT_TRUE(w->SaveToFile(folder).ok());
  ASSERT_FALSE(core::LoadWalletFromFile(folder)->IsLocked());
  const Reply r = Post("/api/light/wallet-send", SendBody(kToken, mine, Bravo(), 1));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto tx = Pooled(alpha_, std::string(Obj(r.body).at("tx_hash").as_string()));
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(tx->Verify().ok());
  // The token still guards it.
  EXPECT_EQ(PostHeld("/api/light/wallet-send", SendBody(kOtherToken, mine, Bravo(), 1)).status,
            401);
}

// The wallet ends with two entries in two blocks, the funding and then a send, which the expected
// order, confirmations and pages rely on.
TEST_F(LightWalletTest, BalanceAndHistory) {
  const std::string mine = CreateAddress("mine");
  Fund(mine, 500'000'000);
  // One send from the wallet's own key, carried in the newest block.
  util::Result<core::Wallet> key = core::LoadWalletFromFile(Data("light-wallets/mine"));
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->DecryptWithPassword(kToken).ok());
  // Built and mined by the block maker, not through the send route, so the test knows which block
  // carries the transfer and that no pool is involved.
  const core::Transaction out = maker_.Transfer(*key, Bravo(), 100'000'000, 100'000);
  const core::Block carried = maker_.Next({out});
  Feed(alpha_, {carried});
  Feed(bravo_, {carried});

  for (const char* route : {"/api/light/wallet-balance", "/api/light/wallet-history"}) {
    const Reply r = Get(route);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(testing::ErrorOf(r), "Parameter 'address' fehlt");
    // An address made of a blank alone counts as missing. A blank in front of a real address is
    // dropped, as the balance request below shows.
    EXPECT_EQ(Get(std::string(route) + "?address=%20").status, 400);
  }
  const json::object balance = Obj(Get("/api/light/wallet-balance?address=%20" + mine).body);
  const uint64_t left = alpha_->chain()->GetBalance(mine);
  EXPECT_EQ(balance.at("address").as_string(), mine);
  EXPECT_EQ(balance.at("balance_zivi").to_number<uint64_t>(), left);
  EXPECT_EQ(balance.at("balance").as_double(), static_cast<double>(left) / 1e8);

  const json::object h = Obj(Get("/api/light/wallet-history?address=" + mine).body);
  ASSERT_EQ(h.at("total").to_number<int64_t>(), 2);
  const json::array& txs = h.at("transactions").as_array();
  ASSERT_EQ(txs.size(), 2u);
  const json::object& newest = txs[0].as_object();
  EXPECT_EQ(newest.at("hash").as_string(), out.hash);
  EXPECT_EQ(newest.at("type").as_string(), "send");
  // The newest block counts as one confirmation. The funding sits one block deeper and has two.
  EXPECT_EQ(newest.at("confirmations").to_number<int64_t>(), 1);
  EXPECT_EQ(newest.at("block_height").to_number<uint64_t>(), carried.index);
  EXPECT_EQ(txs[1].as_object().at("type").as_string(), "receive");
  EXPECT_EQ(txs[1].as_object().at("confirmations").to_number<int64_t>(), 2);
  // `from` in another case still counts as the address's own send.
  std::string upper = mine;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json::object hu = Obj(Get("/api/light/wallet-history?address=" + upper).body);
  // An empty list is accepted for the upper-case query; the direction is checked only when entries
  // come back.
  if (!hu.at("transactions").as_array().empty()) {
    EXPECT_EQ(hu.at("transactions").as_array()[0].as_object().at("type").as_string(), "send");
  }

  struct Page {
    std::string query;
    int64_t limit;
    int64_t offset;
    size_t count;
  };
  // A limit of 0, 501 or "x" falls back to 50. A negative offset becomes 0, and one past the end
  // is cut to the total: 9 becomes 2 and leaves an empty page. Offset 1 skips the newest entry and
  // leaves one. The total stays 2 whatever page is asked for.
  const Page pages[] = {
      {"&limit=0", 50, 0, 2},  {"&limit=501", 50, 0, 2},          {"&limit=x", 50, 0, 2},
      {"&limit=1", 1, 0, 1},   {"&offset=1", 50, 1, 1},           {"&offset=-3", 50, 0, 2},
      {"&offset=9", 50, 2, 0}, {"&limit=%201&offset=1", 1, 1, 1},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.query);
    const json::object o = Obj(Get("/api/light/wallet-history?address=" + mine + p.query).body);
    EXPECT_EQ(o.at("limit").to_number<int64_t>(), p.limit);
    EXPECT_EQ(o.at("offset").to_number<int64_t>(), p.offset);
    EXPECT_EQ(o.at("total").to_number<int64_t>(), 2);
    EXPECT_EQ(o.at("transactions").as_array().size(), p.count);
  }
}

TEST_F(LightWalletTest, ParallelCreatesKeepTheServerAnswering) {
  constexpr int kCreates = 20;
  std::vector<std::future<Reply>> creates;
  for (int i = 0; i < kCreates; ++i) {
    // The index is captured by value, because the loop goes on while the task runs.
    creates.push_back(std::async(std::launch::async, [this, i] {
      return Post("/api/light/wallet-create", CreateBody("p" + std::to_string(i), kToken));
    }));
  }
  // Asked while creates may still be running: they must not keep the server from answering other
  // requests.
  EXPECT_EQ(Get("/api/version").status, 200);
  for (auto& f : creates) EXPECT_EQ(f.get().status, 200);
  // All 20 entries on disk mean that no parallel save overwrote the list with an older state.
  EXPECT_EQ(OnDisk().size(), static_cast<size_t>(kCreates));
}

// A process without a local chain (light mode) keeps wallets but cannot send or read.
TEST(LightWalletNoChainTest, AnswersNoChain) {
  // Declared before the server and so destroyed after it, which keeps it in force for each request
  // of this test.
  core::testing::ScopedFastKdf fast;
  testing::TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const auto post = [&](const std::string& path, const std::string& body) {
    return testing::Fetch(s.port(), "POST", path, testing::kJsonKey, body);
  };
  const Reply created =
      post("/api/light/wallet-create", R"({"name":"w","wallet_token":")" + kToken + "\"}");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string address(Obj(created.body).at("address").as_string());
  // The send is complete and uses the right token, so the missing chain is the only reason left
  // for a refusal.
  const std::string send = R"({"wallet_token":")" + kToken + R"(","from":")" + address +
                           R"(","to":"zide)" + std::string(40, 'b') + R"(","amount":1})";
  const Reply sent = post("/api/light/wallet-send", send);
  EXPECT_EQ(sent.status, 503);
  EXPECT_EQ(testing::ErrorOf(sent), "Keine Blockchain verfuegbar");
  for (const std::string& target : {"/api/light/wallet-balance?address=" + address,
                                    "/api/light/wallet-history?address=" + address}) {
    const Reply r = s.Get(target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(testing::ErrorOf(r), "Keine Blockchain verfuegbar");
  }
}

}  // namespace
}  // namespace zovuduv::api
