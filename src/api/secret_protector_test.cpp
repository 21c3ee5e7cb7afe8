/*
 * Exercises the file-backed secret protector on real temporary folders: what Protect leaves on
 * disk, which texts Unprotect opens and when both refuse. The tests let Protect create the
 * wrapping key file first and then vary one thing, such as the text, the key, the file mode or the
 * file length. A second protector object over the same path plays the part of another process,
 * because the key file is all that the two share.
 */
#include "api/secret_protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "api/test_files.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/hex.h"

namespace zovuduv::api {
namespace {

using testing::ModeOf;

// The leading zero byte would cut the value to nothing if a step handled it as a C string, and the
// bytes above 0x7f would expose a text or sign conversion.
const std::array<uint8_t, 32> kSecret = {
    0x00, 0x01, 0x02, 0xfe, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0,
    0xc0, 0xd0, 0xe0, 0xf0, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Passes the length explicitly, so the leading zero byte survives and the result compares equal to
// the string that Unprotect returns.
std::string AsText(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(FileKeyProtectorTest, RoundTripWithoutTheSecretInTheText) {
  testsupport::TempDir state("protector");
  FileKeyProtector p(state.File("zovuduv/wallet-wrap.key"));
  auto text = p.Protect(kSecret);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text->find(AsText(kSecret)), std::string::npos);
  EXPECT_EQ(text->find(util::HexEncode(kSecret)), std::string::npos);
  EXPECT_EQ(ModeOf(p.key_path()), 0600u);
  EXPECT_EQ(ModeOf(state.File("zovuduv")), 0700u);

  // A second protector over the same key file (the next process) reads it back; a fresh
  // nonce makes every protected text differ.
  FileKeyProtector next(p.key_path());
  auto back = next.Unprotect(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, AsText(kSecret));
  auto again = next.Protect(kSecret);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *text);
}

TEST(FileKeyProtectorTest, RefusesWhatItDidNotMake) {
  testsupport::TempDir state("protector");
  FileKeyProtector p(state.File("k/wallet-wrap.key"));
  auto text = p.Protect(kSecret);
  ASSERT_TRUE(text.ok());
  std::string flipped = *text;
  // Picks a replacement that is sure to differ ('a' becomes 'b', everything else becomes 'a'), so
  // the length stays the same and only one character changes.
  flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'a' ? 'b' : 'a';
  testsupport::TempDir elsewhere("protector-other");
  FileKeyProtector other(elsewhere.File("wallet-wrap.key"));
  // Without this call the wrong-key case below would fail for a missing key file and prove nothing
  // about the key.
  ASSERT_TRUE(other.Protect(kSecret).ok());  // a key file of its own

  struct Case {
    const char* name;
    FileKeyProtector* by;
    std::string text;
  };
  const Case cases[] = {
      {"changed text", &p, flipped},
      {"another account's key", &other, *text},
      {"plain hex", &p, util::HexEncode(kSecret)},
      {"empty", &p, ""},
      {"prefix only", &p, "zovuduv-wrap-v1:"},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.by->Unprotect(c.text).ok()) << c.name;
  EXPECT_FALSE(FileKeyProtector("").Protect(kSecret).ok());
}

TEST(FileKeyProtectorTest, KeyFileOthersCanReadOrOfWrongSizeIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string content;  // empty: keep the made key
  };
  const Case cases[] = {
      {"group readable", 0640, ""},
      {"world readable", 0604, ""},
      {"too short", 0600, std::string(31, 'k')},
  };
  for (const Case& c : cases) {
    testsupport::TempDir state("protector");
    FileKeyProtector p(state.File("wallet-wrap.key"));
    auto text = p.Protect(kSecret);
    ASSERT_TRUE(text.ok());
    // Each case breaks one rule only: the first two keep the valid key and loosen the mode, the
    // third keeps mode 0600 but is one byte short.
    if (!c.content.empty()) {
      ASSERT_TRUE(util::WriteFileAtomic(p.key_path(), c.content, 0600).ok());
    }
    // The chmod sets the exact mode regardless of the umask, and comes last so that rewriting the
    // file cannot undo it.
    ASSERT_EQ(::chmod(p.key_path().c_str(), c.mode), 0);
    EXPECT_FALSE(p.Unprotect(*text).ok()) << c.name;
    // Protect must refuse as well: quietly making a new key here would leave the earlier text
    // impossible to open.
    EXPECT_FALSE(p.Protect(kSecret).ok()) << c.name;
  }
}

// Two processes that protect at once with no key file yet must end up with one key that
// opens both texts.
TEST(FileKeyProtectorTest, ConcurrentFirstUseAgreesOnOneKey) {
  // The race does not show on every run, so it is repeated with a fresh folder each round.
  for (int round = 0; round < 20; ++round) {
    testsupport::TempDir state("protector");
    const std::string path = state.File("s/wallet-wrap.key");
    std::vector<std::future<util::Result<std::string>>> runs;
    for (int i = 0; i < 4; ++i) {
      // std::launch::async forces real threads; a deferred call would run inside get(), one after
      // the other, and never race. Each thread builds its own protector, so no mutex is shared and
      // only the file system can settle which key wins.
      runs.push_back(std::async(std::launch::async, [path] {
        FileKeyProtector own(path);
        return own.Protect(kSecret);
      }));
    }
    FileKeyProtector reader(path);
    for (auto& r : runs) {
      auto text = r.get();
      ASSERT_TRUE(text.ok()) << text.error().message();
      auto back = reader.Unprotect(*text);
      ASSERT_TRUE(back.ok()) << "round " << round << ": " << back.error().message();
    }
  }
}

}  // namespace
}  // namespace zovuduv::api
