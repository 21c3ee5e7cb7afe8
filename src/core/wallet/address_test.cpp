#include "core/wallet/address.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/wallet/wallet.h"
#include "util/hex.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

using util::AsciiUpper;

TEST(AddressTest, PublicKeyToAddress) {
  std::string bytes_0_to_255;
  for (int i = 0; i < 256; ++i) bytes_0_to_255 += util::HexEncode(std::vector<uint8_t>{uint8_t(i)});
  struct Case {
    std::string key_hex;
    std::string address;
  };
  // Expected values from Python's hashlib.
  const Case cases[] = {
      {"00", "zide1406e05881e299367766d313e26c05564ec91bf7"},
      {bytes_0_to_255, "zide60bd11c69262f84ddfea5f0d116d40af862c4dd8"},
      {AsciiUpper(bytes_0_to_255), "zide60bd11c69262f84ddfea5f0d116d40af862c4dd8"},
      {"", ""},
      {"zz", ""},
      {"0", ""},
      {"000", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PublicKeyToAddress(c.key_hex), c.address) << c.key_hex.substr(0, 8);
  }
}

TEST(AddressTest, SyntaxCheck) {
  const std::string digits = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(digits.size(), 40u);
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"zide" + digits, true},
      {" ZIDE" + AsciiUpper(digits) + "\n", true},
      {"\t\r zide" + digits + " \v\f", true},
      {"\xc2\xa0zide" + digits + "\xe3\x80\x80", true},  // no-break and ideographic space
      {"zide" + digits.substr(1), false},                // 43 characters
      {"zide" + digits + "0", false},                    // 45 characters
      {"zidf" + digits, false},
      {"xide" + digits, false},
      {"zide" + digits.substr(0, 39) + "g", false},
      {"zide" + digits.substr(0, 20) + " " + digits.substr(21), false},
      {"zide" + digits.substr(0, 39) + "\xc3\xa9", false},  // 45 bytes with a two-byte letter
      {"", false},
      {"zide", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsZideAddressFormat(c.text), c.valid) << c.text;
  }
}

TEST(AddressTest, WalletAddressesPassTheSyntaxCheck) {
  const Wallet w = *NewWallet();
  EXPECT_TRUE(IsZideAddressFormat(w.address()));
  EXPECT_EQ(PublicKeyToAddress(w.public_key()), w.address());
}

TEST(VerifySignatureTest, OnlyTheSignedMessageUnderItsKey) {
  const Wallet w = *NewWallet();
  const Wallet other = *NewWallet();
  const std::string sig = *w.Sign("nachricht");
  EXPECT_TRUE(VerifySignature(w.public_key(), "nachricht", sig));
  EXPECT_TRUE(VerifySignature(AsciiUpper(w.public_key()), "nachricht", AsciiUpper(sig)));
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string sig;
  };
  const Case cases[] = {
      {"other message", w.public_key(), "nachricht!", sig},
      {"other key", other.public_key(), "nachricht", sig},
      {"key not hex", "zz" + w.public_key().substr(2), "nachricht", sig},
      {"signature not hex", w.public_key(), "nachricht", "zz" + sig.substr(2)},
      {"key cut short", w.public_key().substr(0, 3902), "nachricht", sig},
      {"signature cut short", w.public_key(), "nachricht", sig.substr(0, 6584)},
      {"empty", "", "nachricht", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(VerifySignature(c.key, c.message, c.sig)) << c.name;
  }
}

}  // namespace
}  // namespace zovuduv::core
