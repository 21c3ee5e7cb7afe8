// Point reads in read-only transactions, which walk the file's pages without a cursor, and in
// writable ones, which descend with one: every stored key is found with its value and no other
// key is, wherever it falls in its leaf, with keys of one length (whose branch keys lie at a
// fixed stride) and of mixed lengths.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

TEST(LookupTest, AReadFindsExactlyTheStoredKeys) {
  struct Case {
    const char* name;
    size_t value_size;  // sets how many entries share a leaf
    double fill;
    const char* key_format;  // "k%04d": one length; "k%d": 2 to 4 bytes
  };
  const Case cases[] = {
      {"many small values per leaf", 40, 0.5, "k%04d"},
      {"two large values per leaf", 2000, 0.5, "k%04d"},
      {"large values, full leaves", 1500, 1.0, "k%04d"},
      {"values beyond a page", 6000, 0.5, "k%04d"},
      {"small values, keys of mixed lengths", 40, 0.5, "k%d"},
      {"large values, keys of mixed lengths", 2000, 0.5, "k%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env;
    Options o;
    o.env = &env;
    auto opened = DB::Open("/mem/lookup.db", 0600, &o);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<DB> db = std::move(opened).value();
    // Even keys "k0000", "k0002", ...: every odd one lies between two stored ones.
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 600; i += 2) {
      stored[util::Format(c.key_format, i)] =
          std::string(c.value_size, static_cast<char>('a' + i % 26));
    }
    ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                    b->set_fill_percent(c.fill);
                    for (const auto& [k, v] : stored) ZV_RETURN_IF_ERROR(b->Put(k, v));
                    return util::Ok();
                  }).ok());
    const TxFn check = [&](Tx& tx) -> util::Result<> {
      Bucket* b = tx.Bucket("b");
      EXPECT_NE(b, nullptr);
      if (b == nullptr) return util::Ok();
      // Past both ends, between neighbours and on every stored key.
      for (int i = -1; i <= 601; ++i) {
        const std::string k = i < 0 ? std::string("a") : util::Format(c.key_format, i);
        ZV_ASSIGN_OR_RETURN(const std::optional<std::string_view> v, b->Get(k));
        const auto it = stored.find(k);
        if (it == stored.end()) {
          EXPECT_FALSE(v.has_value()) << k;
        } else {
          EXPECT_EQ(v, std::optional<std::string_view>(it->second)) << k;
        }
      }
      // A key that only extends a stored one, and a prefix of one.
      const std::string stored_key = util::Format(c.key_format, 2);
      ZV_ASSIGN_OR_RETURN(auto longer, b->Get(stored_key + "x"));
      EXPECT_FALSE(longer.has_value());
      ZV_ASSIGN_OR_RETURN(auto prefix, b->Get(stored_key.substr(0, stored_key.size() - 1)));
      EXPECT_EQ(prefix.has_value(), stored.count(stored_key.substr(0, stored_key.size() - 1)) == 1);
      return util::Ok();
    };
    ASSERT_TRUE(db->View(check).ok());
    {
      SCOPED_TRACE("writable");
      ASSERT_TRUE(db->Update(check).ok());
    }
    ASSERT_TRUE(db->Close().ok());
  }
}

}  // namespace
}  // namespace zovuduv::pagestore
