#include "util/sha256.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace zovuduv::util {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d"},
      // An embedded NUL is hashed like any byte, not taken as the end of a C string.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input;
  }
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sha256Test, TwoPartsHashLikeTheirConcatenation) {
  const std::string text = "abc, and a little more so the cut can fall anywhere";
  const Sha256Digest whole = Sha256(text);
  EXPECT_EQ(Sha256(Bytes(text)), whole);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(Sha256(Bytes(text).first(cut), Bytes(text).subspan(cut)), whole) << cut;
  }
}

// RFC 4231 test cases 1 (short key), 2 (key shorter than the output) and 6 (a key longer than
// the block, which HMAC hashes first).
TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexEncode(HmacSha256(Bytes(c.key), Bytes(c.data))), c.mac);
  }
}

}  // namespace
}  // namespace zovuduv::util
