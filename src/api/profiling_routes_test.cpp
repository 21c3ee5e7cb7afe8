/*
 * Checks the profiling pages through a running test server, and the argument page also by calling
 * its handler directly. The server cases compare status, content type and body; where the text
 * depends on the process, only its start or a contained name is compared. The direct call swaps in
 * a fixed argument list, so that its answer can be compared byte by byte.
 */
#include "api/profiling_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_server.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

using testing::Fetch;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

// The text of `fn`'s address as the symbol page reads and writes it.
template <typename F>
std::string AddressOf(F* fn) {
  return util::Format("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fn)));
}

TEST(ProfilingRoutesTest, PagesOfThisPlatform) {
  TestServer s;
  const struct {
    const char* target;
    int status;
    std::string body;  // exact, unless `prefix`
    bool prefix;
  } cases[] = {
      {"/debug/pprof/", 200, "Profiling-Seiten unter /debug/pprof/:\n", true},
      {"/debug/pprof/goroutine", 404, "Unbekanntes Profil\n", false},
      {"/debug/pprof/profile?seconds=30", 501, std::string(kNoCPUProfile) + "\n", false},
      {"/debug/pprof/trace", 501, std::string(kNoExecutionTrace) + "\n", false},
      {"/debug/pprof/heap", 200, "<malloc version=", true},
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n", false},
  };
  for (const auto& c : cases) {
    const Reply r = s.Get(c.target, kKey);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    if (c.prefix) {
      // A search backwards from position 0 can match only at the start, so the result 0 means that
      // the body begins with the expected text.
      EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.target << ": " << r.body.substr(0, 80);
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // The arguments of this very process, the first being the program.
  const Reply cmdline = s.Get("/debug/pprof/cmdline", kKey);
  EXPECT_EQ(cmdline.status, 200);
  // Only the program's name is looked for, as the directory in front of it depends on how the test
  // was started.
  EXPECT_NE(cmdline.body.substr(0, cmdline.body.find('\0')).find("zovuduv_api_test"),
            std::string::npos);
}

// Addresses of this program get their function's name; zero, foreign text and addresses that
// name nothing are left out. GET reads the query, POST the body.
TEST(ProfilingRoutesTest, SymbolNamesTheFunctionOfAnAddress) {
  TestServer s;
  const std::string fn = AddressOf(&RegisterProfilingRoutes);
  // One address that resolves, then three words that must drop out: zero, text that is no number,
  // and an address where no function lies.
  const std::string words = fn + "+0x0+nonsense+0x1";
  for (const Reply& r : {s.Get("/debug/pprof/symbol?" + words, kKey),
                         Fetch(s.port(), "POST", "/debug/pprof/symbol", kKey, words)}) {
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.rfind("num_symbols: 1\n" + fn + " ", 0), 0u) << r.body;
    // 15 is the length of "num_symbols: 1\n", so line starts at the address.
    const std::string line = r.body.substr(15);
    EXPECT_NE(line.find("RegisterProfilingRoutes"), std::string::npos) << line;
    // One line end for the count and one for the resolved address; a third would mean that another
    // word got through.
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2) << r.body;
  }
}

TEST(ProfilingRoutesTest, CommandLineIsTheArgumentsSeparatedByNul) {
  Router router;
  ProfilingDeps deps;
  // The blank in the last argument shows that only NUL separates.
  deps.args = [] { return std::vector<std::string>{"zovuduv", "-data", "/var/lib/z v"}; };
  RegisterProfilingRoutes(&router, deps);
  const Router::Match m = router.Find("/debug/pprof/cmdline");
  ASSERT_NE(m.route, nullptr);
  const Request req("GET", "/debug/pprof/cmdline", "/debug/pprof/cmdline", "", {}, "127.0.0.1");
  Response res;
  m.route->handler(req, res);
  // The length is given because a plain C string would stop at the first NUL: 7 + 1 + 5 + 1 + 12 =
  // 26.
  EXPECT_EQ(res.body(), std::string("zovuduv\0-data\0/var/lib/z v", 26));
}

}  // namespace
}  // namespace zovuduv::api
