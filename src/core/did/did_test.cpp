// Identity documents, attestations and guardian recovery against live registries.
#include "core/did/did.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/object.hpp>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/name_service/name_service.h"
#include "core/wallet/wallet.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using util::ErrorText;

// Fills small in-memory registries through their writers and reads the outcome back through
// lookups, exported state or JSON. The first fixture uses invented addresses and keys, which is
// enough because nothing is signed there. The recovery fixture signs with real wallets shared by
// its whole suite, while its registries are rebuilt for each test. In it a signature covers the
// document's present update_tx_hash, so the document must be written before Sign is called, and
// any write with another hash makes earlier signatures useless.
const std::string kOwner = "zide" + std::string(40, 'a');
const std::string kOperator = "zide" + std::string(40, 'b');
const std::string kPlain = "zide" + std::string(40, 'c');
const std::string kBuyer = "zide" + std::string(40, 'd');
// Each has 3904 hex digits, the length of a 1952-byte key, so the key rule accepts it. No private
// key belongs to them.
const std::string kOldKey = std::string(3904, '1');
const std::string kNewKey = std::string(3904, '2');
const std::string kOtherKey = std::string(3904, '3');

// Bio, avatar and note stay empty, which lets the JSON test show that empty keys are left out.
DIDUpdateData Profile(bool node_operator = false, std::vector<std::string> guardians = {}) {
  DIDUpdateData d;
  d.display_name = "Alice";
  d.website = "https://alice.example";
  d.node_operator = node_operator;
  d.recovery_guardians = std::move(guardians);
  return d;
}

// The hash is derived from the block, so block 20 gives "tx-att-20" and attestations from
// different blocks stay distinguishable.
DIDAttestationDoc AttestationBy(std::string name, std::string address, std::string statement,
                                uint64_t block) {
  DIDAttestationDoc a;
  a.attester_name = std::move(name);
  a.attester_address = std::move(address);
  a.statement = std::move(statement);
  a.block = block;
  a.tx_hash = "tx-att-" + std::to_string(block);
  return a;
}

// alice (owner kOwner), op (an active node operator, kOperator) and plain (active, no mark).
class DIDRegistryTest : public ::testing::Test {
 protected:
  // Runs before each test, which thus starts with three active documents, one of them an
  // operator's. Two of them share a key, which the registry accepts.
  void SetUp() override {
    dids_.Upsert("alice", kOwner, kOldKey, Profile(), 10, "tx-alice");
    dids_.Upsert("op", kOperator, kOtherKey, Profile(true), 11, "tx-op");
    dids_.Upsert("plain", kPlain, kOtherKey, Profile(), 12, "tx-plain");
  }
  // Returns a copy of the document as it is at the call, so a value kept from earlier does not
  // follow later writes. The unchecked dereference relies on alice existing; a transfer clears her
  // document but does not remove it.
  DIDDocument Alice() const { return *dids_.GetByName("alice"); }

  DIDRegistry dids_;
};

TEST_F(DIDRegistryTest, AttestationContentRulesInOrder) {
  // A second document of the operator's address in another case of letters.
  dids_.Upsert("opalt", "ZIDE" + std::string(40, 'B'), kOtherKey, Profile(), 13, "tx-opalt");
  // Active first and then cleared by the transfer: the name is still found, but its key is empty.
  // That differs from the unknown target "nobody", though both get the same error.
  dids_.Upsert("ghost", kBuyer, kOtherKey, Profile(), 14, "tx-ghost");
  dids_.OnNameTransfer("ghost", "zide" + std::string(40, 'e'));
  const auto data = [](std::string target) { return DIDAttestationData{target, "ok"}.ToJSON(); };
  struct Case {
    std::string what;
    std::string data;
    std::string attester;
    bool registry;
    std::string want;
  };
  // Rows follow the order of the checks. The oversized payload has 36 bytes before the statement,
  // 1000 in it and 2 after, 1038 in all against 1024; its statement also exceeds 160 characters,
  // so the size is tested first. In the last row the attester is found because its address is
  // trimmed and lower-cased before the lookup.
  const Case cases[] = {
      {"oversized", R"({"target_name":"alice","statement":")" + std::string(1000, 's') + R"("})",
       kOperator, true, "did_attestation: Data zu gross (max 1024 Bytes)"},
      {"empty", "", kOperator, true, "did_attestation: leeres Data"},
      {"no registry", data("alice"), kOperator, false,
       "did_attestation: DID Registry nicht verfuegbar"},
      {"unknown target", data("nobody"), kOperator, true,
       "did_attestation: Ziel-ZideID nicht aktiv"},
      {"target cleared by a transfer", data("ghost"), kOperator, true,
       "did_attestation: Ziel-ZideID nicht aktiv"},
      {"attester without identity", data("alice"), kBuyer, true,
       "did_attestation: Attester braucht aktive ZideID"},
      {"attester not an operator", data("alice"), kPlain, true,
       "did_attestation: Attester muss als Node-Operator markiert sein"},
      {"about itself", data("Zide.OP"), kOperator, true,
       "did_attestation: Self-Attestation nicht erlaubt"},
      {"about its own address in upper case", data("opalt"), kOperator, true,
       "did_attestation: Self-Attestation nicht erlaubt"},
      {"valid", data("alice.zide"), " " + std::string("ZIDE") + std::string(40, 'B') + " ", true,
       "ok"},
  };
  for (const Case& c : cases) {
    // The flag chooses between the fixture's registry and a null pointer.
    EXPECT_EQ(
        ErrorText(ValidateDIDAttestationContent(c.data, c.attester, c.registry ? &dids_ : nullptr)),
        c.want)
        << c.what;
  }
}

TEST_F(DIDRegistryTest, OneAttestationPerAttesterInOrderOfArrival) {
  dids_.AddAttestation("alice", AttestationBy("op", kOperator, "first", 20));
  dids_.AddAttestation("alice", AttestationBy("Zide.Plain", kPlain, "second", 21));
  // After trimming and lower-casing this is kOperator again, so the entry "first" is removed and
  // the new one appended. The list goes from op, plain to plain, op.
  dids_.AddAttestation("Alice.zide",
                       AttestationBy("op", " ZIDE" + std::string(40, 'B'), "again", 22));
  const DIDDocument a = Alice();
  ASSERT_EQ(a.attestations.size(), 2u);
  EXPECT_EQ(a.attestations[0].attester_name, "plain") << "names are normalised";
  EXPECT_EQ(a.attestations[1].statement, "again") << "the replacement moves to the end";
  EXPECT_EQ(a.attestations[1].attester_address, kOperator) << "addresses are lower-cased";

  // Same owner, so the attestations survive although key, guardians, block and hash are replaced.
  dids_.Upsert("alice", kOwner, kNewKey, Profile(false, {kPlain}), 30, "tx-alice-2");
  EXPECT_EQ(Alice().attestations, a.attestations) << "kept while the owner stays";
  EXPECT_EQ(Alice().pq_public_key, kNewKey);
  EXPECT_EQ(Alice().update_tx_hash, "tx-alice-2");

  // An unknown target is ignored without an error, and no document is created for it.
  dids_.AddAttestation("nobody", AttestationBy("op", kOperator, "x", 31));
  EXPECT_FALSE(dids_.GetByName("nobody").has_value());
}

TEST_F(DIDRegistryTest, NameTransferHandsOverAClearedDocument) {
  dids_.AddAttestation("alice", AttestationBy("op", kOperator, "first", 20));
  // Fixes the starting point, so that the later loss of kOwner's identity and the drop from 3 to 2
  // are effects of the transfer.
  ASSERT_TRUE(dids_.HasActiveDID(kOwner));
  ASSERT_EQ(dids_.CountActive(), 3u);

  // Given with its prefix: the transfer normalises the name, unlike Upsert, which takes it as it
  // is.
  dids_.OnNameTransfer("zide.alice", kBuyer);
  // Everything but name and owner keeps its default, so the comparison also requires block 0 and
  // an empty hash.
  DIDDocument want;
  want.name = "alice";
  want.owner = kBuyer;
  EXPECT_EQ(Alice(), want) << "key, profile, guardians, attestations and update all cleared";
  EXPECT_FALSE(dids_.GetByAddress(kOwner).has_value());
  EXPECT_EQ(dids_.GetByAddress(kBuyer), want);
  // The buyer's document can be found but is not active, because activity depends on the key
  // alone.
  EXPECT_FALSE(dids_.HasActiveDID(kBuyer));
  EXPECT_EQ(dids_.CountActive(), 2u);
  EXPECT_EQ(ErrorText(ValidateDIDAttestationContent(DIDAttestationData{"alice", ""}.ToJSON(),
                                                    kOperator, &dids_)),
            "did_attestation: Ziel-ZideID nicht aktiv");
  dids_.AddAttestation("alice", AttestationBy("op", kOperator, "late", 21));
  EXPECT_TRUE(Alice().attestations.empty()) << "an inactive document takes none";

  // An empty profile is enough to make the document active again, as long as a key comes with it.
  dids_.Upsert("alice", kBuyer, kNewKey, DIDUpdateData{}, 40, "tx-buyer");
  EXPECT_TRUE(dids_.HasActiveDID(kBuyer));
  // kOwner lost its entry in the transfer above. Handing it an unknown name must not create a new
  // one.
  dids_.OnNameTransfer("nobody", kOwner);
  EXPECT_FALSE(dids_.GetByAddress(kOwner).has_value());
}

TEST_F(DIDRegistryTest, UpsertKeepsAStoredNameThatLooksPrefixed) {
  NameRegistry names;
  // Registration removes one "zide." prefix, so the stored name is "zide.bob", which itself looks
  // prefixed.
  ASSERT_TRUE(names.Register("zide.zide.bob", kBuyer, 5, "tx-bob").ok());
  const std::string stored = names.ReverseLookup(kBuyer);
  ASSERT_EQ(stored, "zide.bob");
  // The stored name has to go in untouched. Normalising it a second time would file the document
  // under "bob".
  dids_.Upsert(stored, kBuyer, kNewKey, Profile(), 6, "tx-bob-doc");
  const std::optional<DIDDocument> doc = dids_.GetByAddress(kBuyer);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->name, "zide.bob");
  // The lookup strips one prefix, turning "zide.zide.bob" into the key "zide.bob".
  EXPECT_EQ(dids_.GetByName("zide.zide.bob"), doc) << "found by the name as users write it";
  EXPECT_FALSE(dids_.GetByName("bob").has_value());
}

TEST_F(DIDRegistryTest, UpsertByANewOwnerStartsWithoutAttestations) {
  dids_.AddAttestation("alice", AttestationBy("op", kOperator, "first", 20));
  // The owner changes here without OnNameTransfer, so Upsert itself must drop the attestations and
  // the old owner's address entry.
  dids_.Upsert("alice", kBuyer, kNewKey, Profile(), 30, "tx-buyer");
  EXPECT_TRUE(Alice().attestations.empty());
  EXPECT_FALSE(dids_.GetByAddress(kOwner).has_value());
  EXPECT_EQ(dids_.GetByAddress(kBuyer)->name, "alice");
}

TEST_F(DIDRegistryTest, CopiesShareNoDocumentOrList) {
  dids_.AddAttestation("alice", AttestationBy("op", kOperator, "first", 20));
  // Copy construction and assignment are separate functions, so both are tested.
  const DIDRegistry copy(dids_);
  DIDRegistry assigned;
  assigned = dids_;
  // Taken before the changes below, which lengthen one list, rewrite one document and move one
  // address entry. Storage shared with a copy would show up as a difference.
  const DIDRegistryState before = dids_.ExportState();
  dids_.AddAttestation("alice", AttestationBy("plain", kPlain, "second", 21));
  dids_.Upsert("op", kOperator, kNewKey, Profile(false, {kPlain}), 22, "tx-op-2");
  dids_.OnNameTransfer("plain", kBuyer);
  EXPECT_EQ(copy.ExportState(), before);
  EXPECT_EQ(assigned.ExportState(), before);
  EXPECT_EQ(copy.GetByName("alice")->attestations.size(), 1u);
}

TEST_F(DIDRegistryTest, JsonFormLeavesOutEmptyFieldsAndRoundTrips) {
  // Leaves plain with a name and an owner only, the smallest document the JSON form has to handle.
  dids_.OnNameTransfer("plain", kBuyer);
  dids_.AddAttestation("alice", AttestationBy("op", kOperator, "", 20));
  // update_block and update_tx_hash are written even when zero and empty; the other empty or false
  // fields are left out.
  EXPECT_EQ(dids_.GetByName("plain")->ToJSON(),
            R"({"name":"plain","owner":")" + kBuyer + R"(","update_block":0,"update_tx_hash":""})");
  EXPECT_EQ(Alice().ToJSON(), R"({"name":"alice","owner":")" + kOwner + R"(","pq_public_key":")" +
                                  kOldKey +
                                  R"(","display_name":"Alice","website":"https://alice.example",)"
                                  R"("attestations":[{"attester_name":"op","attester_address":")" +
                                  kOperator +
                                  R"(","block":20,"tx_hash":"tx-att-20"}],)"
                                  R"("update_block":10,"update_tx_hash":"tx-alice"})");

  std::string out;
  util::json::Writer w(&out);
  dids_.WriteJson(&w);
  // Documents come in byte order of their names, so alice is first whatever the order of the
  // writes.
  EXPECT_EQ(out.rfind(R"({"docs":{"alice":)", 0), 0u);
  // kOwner sorts first among the addresses, and the comma after its entry shows that others
  // follow. The key is "addr_to_didname", not the member's name addr_to_name.
  EXPECT_NE(out.find(R"("addr_to_didname":{")" + kOwner + R"(":"alice",)"), std::string::npos);
  const util::Result<DIDRegistryState> back =
      DIDRegistryStateFromJson(*util::json::ParseObject(out));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, dids_.ExportState());
}

// Guardian recovery of alice's key, with real guardian keys.
class DIDRecoveryTest : public ::testing::Test {
 protected:
  // The wallets are made once and shared, since the tests only read them. The array owns them
  // through raw pointers until TearDownTestSuite.
  static void SetUpTestSuite() {
    for (Wallet*& w : wallets_) w = new Wallet(*NewWallet());
  }
  // The pointers are reset to null after deletion, so none is left dangling if the suite is set up
  // again in the same process.
  static void TearDownTestSuite() {
    for (Wallet*& w : wallets_) {
      delete w;
      w = nullptr;
    }
  }
  // Valid only between suite setup and teardown. The index must be 0 to 3 and is not checked.
  static const Wallet& G(int i) { return *wallets_[i]; }
  static const std::string& Addr(int i) { return wallets_[i]->address(); }
  // Index of the wallet that no test here enters as a guardian.
  static constexpr int kOutsider = 3;

  void SetUp() override { Reset(); }
  // alice registered to kOwner, her document guarded by guardians 0 and 1.
  void Reset() {
    // Empty registries are assigned over the old ones because the table test calls this before
    // each row, and some rows add names such as dave and erin.
    names_ = NameRegistry();
    dids_ = DIDRegistry();
    ASSERT_TRUE(names_.Register("alice", kOwner, 1, "tx-name").ok());
    SetGuardians({Addr(0), Addr(1)});
  }
  // A `did_update` of the owner, which also becomes the document's last write.
  void SetGuardians(std::vector<std::string> guardians, std::string key = kOldKey,
                    std::string tx = "tx-update-1") {
    // The default hash is the same at each call, so a second call with it leaves earlier
    // signatures usable. A test that needs them to lapse must pass another hash.
    dids_.Upsert("alice", kOwner, key, Profile(false, std::move(guardians)), 2, tx);
  }
  static std::string Nonce() { return std::string(64, 'f'); }

  // Guardian i's signature of the recovery text over alice's present document.
  DIDRecoveryAttestation Sign(int i, std::string_view key = kNewKey,
                              std::string_view nonce = Nonce()) const {
    // Reads the hash at the moment of the call, so a test that changes the guardians under a new
    // hash has to do so before signing. Passing another key or nonce gives a genuine signature of
    // the wrong text.
    const std::string text =
        DIDRecoveryMessageV2("alice", dids_.GetByName("alice")->update_tx_hash, key, nonce);
    // The public key travels with the signature, and the validator requires it to belong to the
    // stated address.
    return {Addr(i), G(i).public_key(), *G(i).Sign(text)};
  }
  // The payload says "Zide.Alice" while the guardians signed "alice", so a recovery can succeed
  // only if the validator normalises the name before it builds the text.
  static DIDRecoveryData Recovery(std::vector<DIDRecoveryAttestation> list,
                                  std::string key = kNewKey) {
    return {"Zide.Alice", std::move(key), Nonce(), std::move(list)};
  }
  std::string Check(const DIDRecoveryData& d, std::string_view fee_payer) const {
    return Check(d.ToJSON(), fee_payer);
  }
  // Takes raw text, for payloads that no DIDRecoveryData could produce, such as "[]" or an
  // oversized one.
  std::string Check(std::string_view data, std::string_view fee_payer) const {
    return ErrorText(ValidateDIDRecoveryContent(data, fee_payer, &names_, &dids_));
  }
  // What block acceptance does with a valid recovery: the new key, all else unchanged.
  void ApplyRecovery(const DIDRecoveryData& d, uint64_t block, std::string_view tx) {
    // Upsert stores the name as given, so without this step "Zide.Alice" would become a second
    // document beside alice.
    const std::string name = NormalizeName(d.name);
    const DIDDocument doc = *dids_.GetByName(name);
    DIDUpdateData keep;
    // Upsert writes the whole profile, so a field not carried over here would be cleared by the
    // recovery.
    keep.display_name = doc.display_name;
    keep.bio = doc.bio;
    keep.website = doc.website;
    keep.avatar_url = doc.avatar_url;
    keep.public_note = doc.public_note;
    keep.node_operator = doc.node_operator;
    keep.recovery_guardians = doc.recovery_guardians;
    // The unchanged owner keeps the attestations in place. The new hash is what ends the force of
    // the signatures just used. Nothing is validated here, so callers check the payload first.
    dids_.Upsert(name, doc.owner, d.new_pq_public_key, keep, block, tx);
  }

  static inline std::array<Wallet*, 4> wallets_{};
  NameRegistry names_;
  DIDRegistry dids_;
};

TEST_F(DIDRecoveryTest, ContentRulesInOrder) {
  const std::string g0 = Addr(0);
  const std::string g1 = Addr(1);
  const std::string outsider = Addr(kOutsider);
  struct Case {
    std::string what;
    // A function rather than a finished result: the table is built before the loop, and a row must
    // do its writes and signing after the Reset of its own turn.
    std::function<std::string()> run;
    std::string want;
  };
  // Rows follow the order of the checks. The oversized payload is one byte over 65536 and consists
  // of blanks, so it would be empty after trimming; the size is therefore tested first.
  const Case cases[] = {
      {"oversized", [this] { return Check(std::string(65'537, ' '), Addr(0)); },
       "did_recovery: Data zu gross (max 65536 Bytes)"},
      {"empty", [this] { return Check("", Addr(0)); }, "did_recovery: leeres Data"},
      {"not an object", [this] { return Check("[]", Addr(0)); },
       "did_recovery: ungueltiges JSON: json: cannot unmarshal array into a value of type "
       "object"},
      {"no nonce",
       [this] { return Check(R"({"name":"alice","new_pq_public_key":"ab"})", Addr(0)); },
       "did_recovery: name, new_pq_public_key und nonce erforderlich"},
      {"no attestations", [this] { return Check(Recovery({}), Addr(0)); },
       "did_recovery: mindestens eine attestation noetig"},
      {"no name registry",
       [this] {
         // One signature is too few for two guardians, yet the null registry is reported, because
         // it is checked earlier.
         return ErrorText(
             ValidateDIDRecoveryContent(Recovery({Sign(0)}).ToJSON(), Addr(0), nullptr, &dids_));
       },
       "did_recovery: Registry nicht verfuegbar"},
      {"no identity registry",
       [this] {
         return ErrorText(
             ValidateDIDRecoveryContent(Recovery({Sign(0)}).ToJSON(), Addr(0), &names_, nullptr));
       },
       "did_recovery: Registry nicht verfuegbar"},
      {"unknown name",
       [this] {
         // The signature was made for alice, which does not matter: an unknown name is refused
         // before any signature is read.
         DIDRecoveryData d = Recovery({Sign(0)});
         d.name = "bob";
         return Check(d, Addr(0));
       },
       "did_recovery: zide.name unbekannt"},
      {"name without identity",
       [this] {
         // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
         // function returns a string.
         EXPECT_TRUE(names_.Register("dave", kPlain, 3, "tx-dave").ok());
         DIDRecoveryData d = Recovery({Sign(0)});
         d.name = "dave";
         return Check(d, Addr(0));
       },
       "did_recovery: keine aktive DID"},
      {"document of another owner",
       [this] {
         EXPECT_TRUE(names_.Register("erin", kPlain, 3, "tx-erin").ok());
         // The name registry says kPlain and the document says kBuyer. A recovery needs both to
         // name the same owner.
         dids_.Upsert("erin", kBuyer, kOldKey, Profile(false, {Addr(0)}), 4, "tx-erin-doc");
         DIDRecoveryData d = Recovery({Sign(0)});
         d.name = "erin";
         return Check(d, Addr(0));
       },
       "did_recovery: Besitzer stimmt nicht"},
      {"no guardians",
       [this] {
         SetGuardians({});
         return Check(Recovery({Sign(0)}), Addr(0));
       },
       "did_recovery: keine recovery_guardians — zuerst in did_update setzen"},
      {"short new key", [this] { return Check(Recovery({Sign(0)}, "abcd"), Addr(0)); },
       "did_recovery: new_pq_public_key ungueltig (Dilithium Mode3)"},
      {"present key in upper case",
       [this] {
         // The stored key consists of letters, since the digits of kOldKey have no case to differ
         // in. Old and new key are compared without regard to case.
         SetGuardians({Addr(0)}, std::string(3904, 'a'));
         return Check(Recovery({Sign(0)}, std::string(3904, 'A')), Addr(0));
       },
       "did_recovery: neuer Key identisch mit aktuellem"},
      {"fee payer not a guardian despite valid signatures",
       [this] {
         // Both guardians signed correctly, but the sender is the name's owner and not a guardian.
         return Check(Recovery({Sign(0), Sign(1)}), kOwner);
       },
       "did_recovery: Fee-Zahler (From) muss ein eingetragener Buerge sein"},
      {"two guardians, one signature", [this] { return Check(Recovery({Sign(0)}), Addr(0)); },
       "did_recovery: mindestens 2 attestation(s) noetig"},
      {"three guardians, one signature",
       [this] {
         // Two of three guardians are needed, so a single one fails even when it is also the fee
         // payer.
         SetGuardians({Addr(0), Addr(1), Addr(2)});
         return Check(Recovery({Sign(2)}), Addr(2));
       },
       "did_recovery: mindestens 2 attestation(s) noetig"},
      {"incomplete attestation",
       [this] {
         // A signature of blanks counts as empty. The error numbers attestations from 0, so the
         // second entry is "attestation 1".
         DIDRecoveryAttestation a = Sign(1);
         a.signature = " ";
         return Check(Recovery({Sign(0), a}), Addr(0));
       },
       "did_recovery: attestation 1 unvollstaendig"},
      {"extra signature of a non-guardian",
       [this] {
         // Two good signatures would be enough, but the surplus one still makes the recovery fail.
         return Check(Recovery({Sign(0), Sign(1), Sign(kOutsider)}), Addr(0));
       },
       "did_recovery: attestation " + outsider + " kein Buerge"},
      {"one guardian twice",
       [this] {
         // The list is long enough for two guardians, so it is the duplicate rule that stops one
         // guardian from counting twice.
         return Check(Recovery({Sign(0), Sign(0)}), Addr(0));
       },
       "did_recovery: doppelte attestation fuer " + g0},
      {"another guardian's key",
       [this] {
         // Key and signature belong together but are guardian 1's, while the address claims
         // guardian 0.
         DIDRecoveryAttestation a = Sign(1);
         a.address = Addr(0);
         return Check(Recovery({a, Sign(1)}), Addr(0));
       },
       "did_recovery: public_key passt nicht zu address " + g0},
      {"signature of another nonce",
       [this] {
         // The first signature is good, so the error must name the second guardian.
         return Check(Recovery({Sign(0), Sign(1, kNewKey, std::string(64, '0'))}), Addr(0));
       },
       "did_recovery: ungueltige Signatur von " + g1},
      {"signature of another key",
       [this] {
         return Check(Recovery({Sign(0, kOtherKey), Sign(1)}), Addr(0));
       },
       "did_recovery: ungueltige Signatur von " + g0},
  };
  for (const Case& c : cases) {
    Reset();
    EXPECT_EQ(c.run(), c.want) << c.what;
  }
}

TEST_F(DIDRecoveryTest, GuardianCountSetsTheSignaturesNeeded) {
  struct Case {
    std::vector<int> guardians;
    std::vector<int> signers;
  };
  // One guardian must sign alone, two must both sign, and of three any two suffice. Signatures may
  // come in any order, and more than the minimum is accepted.
  const Case cases[] = {
      {{0}, {0}},
      {{0, 1}, {1, 0}},
      {{0, 1, 2}, {0, 2}},
      {{0, 1, 2}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> guardians;
    for (int g : c.guardians) guardians.push_back(Addr(g));
    // Comes before the signing below, because Sign reads the document this call writes.
    SetGuardians(guardians);
    std::vector<DIDRecoveryAttestation> list;
    for (int s : c.signers) list.push_back(Sign(s));
    // The fee payer is compared trimmed and lower-cased.
    std::string payer = Addr(c.guardians.back());
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : payer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    payer = " " + payer + " ";
    EXPECT_EQ(Check(Recovery(list), payer), "ok")
        << c.guardians.size() << " guardians, " << c.signers.size() << " signatures";
  }
}

TEST_F(DIDRecoveryTest, GuardianSignaturesDieWithTheNextWrite) {
  // Signed over the hash "tx-update-1", which is still the document's last write at the first
  // check.
  const DIDRecoveryData to_k2 = Recovery({Sign(0), Sign(1)});
  ASSERT_EQ(Check(to_k2, Addr(1)), "ok");
  ApplyRecovery(to_k2, 50, "tx-recovery");
  EXPECT_EQ(dids_.GetByName("alice")->pq_public_key, kNewKey);
  EXPECT_EQ(dids_.GetByName("alice")->recovery_guardians,
            (std::vector<std::string>{Addr(0), Addr(1)}));

  // The owner still holds the old key and restores it.
  SetGuardians({Addr(0), Addr(1)}, kOldKey, "tx-update-2");
  // The hash is now "tx-update-2", so the signed text no longer matches. With the helper's default
  // hash it would be "tx-update-1" again and the old signatures would pass. The present key is
  // kOldKey once more, so the rule against an identical key does not step in first.
  EXPECT_EQ(Check(to_k2, Addr(1)), "did_recovery: ungueltige Signatur von " + Addr(0))
      << "the first recovery's attestations replayed";
  // Sign reads the new hash, so the same guardians can approve the same key and nonce again.
  EXPECT_EQ(Check(Recovery({Sign(0), Sign(1)}), Addr(1)), "ok") << "fresh signatures still work";
}

}  // namespace
}  // namespace zovuduv::core
