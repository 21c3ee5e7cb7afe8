// Varints, base58/base32, protobuf fields and peer IDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/multibase.h"
#include "p2p/peer_id.h"
#include "p2p/protobuf.h"
#include "p2p/varint.h"
#include "util/hex.h"

namespace zovuduv::p2p {
namespace {

// Vectors throughout these tests are written as hex or plain text and become bytes through this
// helper and Text. The result is unwrapped with value() unchecked, so a literal passed here has to
// be valid hex.
std::vector<uint8_t> Hex(std::string_view s) { return util::HexDecode(s).value(); }
std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(VarintTest, KnownValuesEncodeToTheirBytesAndDecodeBack) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  // Each byte carries seven bits, lowest group first, with the top bit set while more follow. So
  // 300 is 0x2c with the top bit set (ac), then 2 (02). The pairs 127/128 and 255/300 sit around
  // the one-byte limit and inside two bytes; the largest value fills nine bytes, which is 63 bits.
  const Case cases[] = {
      {1, "01"},     {127, "7f"},       {128, "8001"}, {255, "ff01"},
      {300, "ac02"}, {16384, "808001"}, {0, "00"},     {kMaxVarintValue, "ffffffffffffffff7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(util::HexEncode(EncodeUvarint(c.value)), c.hex);
    // Two hex digits make a byte, so "ac02" stands for an encoded size of 2.
    EXPECT_EQ(UvarintSize(c.value), std::string(c.hex).size() / 2);
    // The extra ff has its continuation bit set, so a decoder that ran past the end of the value
    // would change the result or fail.
    auto d = DecodeUvarint(Hex(std::string(c.hex) + "ff"));  // trailing byte is not consumed
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, std::string(c.hex).size() / 2);
  }
}

TEST(VarintTest, RejectsBadEncodings) {
  // Empty input and input that stops on a continuation byte share one error, distinct from the
  // malformed cases below.
  EXPECT_TRUE(DecodeUvarint({}).error().Is(ErrVarintTruncated()));
  EXPECT_TRUE(DecodeUvarint(Hex("8080")).error().Is(ErrVarintTruncated()));
  struct Case {
    const char* hex;
    const char* error;
  };
  // A final zero byte adds no bits: 8000 would mean the same as 00, and ff00 the same as 7f.
  // Refusing them leaves one encoding per value.
  const Case cases[] = {
      {"8000", "varint not minimal"},
      {"ff00", "varint not minimal"},
      {"ffffffffffffffff80", "varint too long"},  // 9th byte still continues
      {"ffffffffffffffffff01", "varint too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto d = DecodeUvarint(Hex(c.hex));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(MultibaseTest, Base58KnownAnswers) {
  struct Case {
    std::vector<uint8_t> data;
    const char* text;
  };
  // Leading zero bytes have no weight in the base58 number, so each is written as a '1': two of
  // them open "11233QC4", and a lone zero byte is just "1".
  const Case cases[] = {
      {Text("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {Text("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {Hex("0000287fb4cd"), "11233QC4"},
      {Hex("00"), "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base58Encode(c.data), c.text);
    auto back = Base58Decode(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.data);
  }
  EXPECT_FALSE(Base58Decode("").ok());
  EXPECT_FALSE(Base58Decode("0OIl").ok());  // characters outside the alphabet
  // '2' is in the alphabet, so only the length, one past the limit, can make this fail.
  EXPECT_FALSE(Base58Decode(std::string(kMaxBase58Text + 1, '2')).ok());
}

TEST(MultibaseTest, Base32RoundTripAndStrictness) {
  // RFC 4648 vectors in lower case without padding.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  // Empty text is valid here and decodes to no bytes, whereas Base58Decode refuses it.
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base32Encode(Text(plain)), text);
    auto back = Base32Decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Text(plain));
  }
  EXPECT_FALSE(Base32Decode("MZXQ").ok());  // upper case
  EXPECT_FALSE(Base32Decode("mzxq====").ok());
  // One character holds five bits, too few for a byte.
  EXPECT_FALSE(Base32Decode("m").ok());   // impossible length
  // "my" is 01100 11000: the byte 0x66 and two zero bits left over. "mz" ends in 11001, so it
  // would give the same byte with a stray bit set; refusing it keeps the text of given bytes
  // unique.
  EXPECT_FALSE(Base32Decode("mz").ok());  // non-zero trailing bits
}

TEST(ProtobufTest, ReadsWhatItWritesAndSkipsNothingSilently) {
  pb::Writer w;
  w.Varint(1, 300);
  w.String(2, "abc");
  // An empty value is still written as a field, and the reader must report it rather than pass
  // over it.
  w.Bytes(15, {});
  // Field 16 is the first whose tag needs two bytes (16 << 3 is 128). Its value uses all 64 bits,
  // more than the nine-byte limit of the plain varints allows.
  w.Varint(16, ~uint64_t{0});
  const auto data = w.Take();
  pb::Reader r(data);
  pb::Field f;
  ASSERT_TRUE(r.Next(&f).value());
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.varint, 300u);
  ASSERT_TRUE(r.Next(&f).value());
  EXPECT_EQ(f.text(), "abc");
  ASSERT_TRUE(r.Next(&f).value());
  EXPECT_EQ(f.number, 15u);
  EXPECT_TRUE(f.bytes.empty());
  ASSERT_TRUE(r.Next(&f).value());
  EXPECT_EQ(f.number, 16u);
  EXPECT_EQ(f.varint, ~uint64_t{0});
  // A clean end of input is a successful result holding false, so callers can tell it from
  // malformed data, which is an error.
  EXPECT_FALSE(r.Next(&f).value());
}

TEST(ProtobufTest, RejectsMalformedInput) {
  // A tag is the field number shifted left by three, plus the wire type: 0a is field 1 with a
  // length, 08 field 1 as a varint, 0d field 1 as fixed32. In the oversized varint nine bytes
  // supply 63 bits, so the tenth may add only one more, and 02 goes beyond it.
  const char* cases[] = {
      "0a05616263",              // length 5, only 3 bytes
      "08",                      // varint value missing
      "00",                      // field number 0
      "0b",                      // start group
      "0c",                      // end group
      "08ffffffffffffffffff02",  // varint above 64 bits
      "0d0102",                  // truncated fixed32
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    const auto data = Hex(hex);
    pb::Reader r(data);
    pb::Field f;
    EXPECT_FALSE(r.Next(&f).ok());
  }
}

TEST(PeerIdTest, TextFormsRoundTrip) {
  const std::string text = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
  auto id = PeerId::Parse(text);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->ToString(), text);
  // Two bytes of multihash header, four of protobuf framing and the 32-byte key itself. The key is
  // embedded, not hashed, which is why it can be extracted below.
  EXPECT_EQ(id->bytes().size(), 38u);
  auto key = id->ExtractPublicKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(util::HexEncode(key->raw()),
            "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
  EXPECT_TRUE(id->Matches(*key));

  const std::string cid = id->ToCidString();
  // 'b' marks lower-case base32. The CID bytes 01 72 then begin 00000 00101 11001, which spells
  // "afz"; a codec of 70 would give "afy", as in the rejected CID in the next test.
  EXPECT_EQ(cid.substr(0, 4), "bafz");
  auto from_cid = PeerId::Parse(cid);
  ASSERT_TRUE(from_cid.ok()) << from_cid.error().message();
  EXPECT_EQ(*from_cid, *id);

  // A SHA-256 peer ID (the form of RSA keys) parses, but carries no key.
  auto hashed = PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(hashed.ok()) << hashed.error().message();
  EXPECT_EQ(hashed->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // A digest cannot be turned back into its key, so the failure is reported here and not by Parse.
  EXPECT_FALSE(hashed->ExtractPublicKey().ok());
}

TEST(PeerIdTest, RejectsInvalidIds) {
  const std::string good = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
  const std::string cases[] = {
      "",
      good.substr(0, 51),                                             // multihash length mismatch
      good + "1",                                                     // trailing byte
      "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9Cq0f",         // '0' not base58
      "zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme",            // unsupported multibase
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // CID of another codec
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(PeerId::Parse(c).ok());
  }
  // Unknown multihash code 0x13 (sha2-512) with a 32-byte digest.
  std::vector<uint8_t> mh = {0x13, 0x20};
  // Zero-filled to 2 + 32 bytes, so the length agrees with the 0x20 in the header and the hash
  // code alone is at fault.
  mh.resize(34);
  EXPECT_FALSE(PeerId::FromBytes(mh).ok());
  // Here the code is the identity one and the length is consistent, but there is no content to
  // form an ID.
  EXPECT_FALSE(PeerId::FromBytes(std::vector<uint8_t>{0x00, 0x00}).ok());
}

}  // namespace
}  // namespace zovuduv::p2p
