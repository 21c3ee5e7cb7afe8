/*
 * Tests sessions at three depths: header credentials given straight to a Sessions object, HTTP
 * requests to a TestServer, and the login page as a plain string. Tokens come either from a
 * record's token secret or from the Set-Cookie of a set-up, login or reset, and go back in as a
 * cookie or as Bearer, so that each change of state is judged by whether a token still
 * authenticates. The two fixtures hold the cheap key derivation, while the load test at the end
 * runs its logins at full cost and watches the memory of the process. Where a pause or an expiry
 * must be met to the second or millisecond, a fake clock is moved by hand; elsewhere the real time
 * is a lower bound only.
 */
#include "api/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_fakes.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/security/kdf.h"
#include "core/security/test_support.h"
#include "testsupport/sanitizers.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::api {
namespace {

using testing::FastOptions;
using testing::Fetch;
using testing::Headers;
using testing::kKey;
using testing::kTestWalletPassword;
using testing::ParseJson;
using testing::Reply;
using testing::TestServer;
using namespace std::chrono_literals;

// The login route takes a body as JSON only when the type is exactly this text; with a charset
// parameter added it is read as a form, which the Login test relies on.
const Headers kJSON = {{"Content-Type", "application/json"}};
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
// Takes the list by value, so the shared constants above stay unchanged. The field is appended,
// not replaced: a name already in the list would be sent twice.
Headers With(Headers h, const std::string& name, const std::string& value) {
  h.emplace_back(name, value);
  return h;
}

Headers CookieOf(const std::string& token) { return {{"Cookie", "zovuduv_session=" + token}}; }

// The token of a "zovuduv_session=<t>; ..." Set-Cookie value.
std::string CookieToken(const Reply& r) {
  // For "zovuduv_session=t0k; Path=/" the prefix has 16 characters and the semicolon stands at 19,
  // so 3 characters are cut out: "t0k". Without a semicolon the count becomes huge and substr
  // stops at the end of the text. Another cookie or no header gives an empty string, which the
  // callers can test for.
  const std::string c = r.Header("Set-Cookie");
  const std::string prefix = "zovuduv_session=";
  if (!c.starts_with(prefix)) return {};
  return c.substr(prefix.size(), c.find(';') - prefix.size());
}

// A missing key or a value that is no bool throws and so fails the test; it never passes as false.
bool Flag(const Reply& r, const char* key) {
  return ParseJson(r.body).as_object().at(key).as_bool();
}

// Whether `headers` authenticate at a Sessions object, without a server.
AuthKind AuthOf(const Sessions& s, const std::vector<HeaderField>& headers) {
  const Request req("GET", "/api/x", "/api/x", "", headers, "10.0.0.2");
  return s.Authenticate(req);
}

class SessionsAuthTest : public ::testing::Test {
 protected:
  // The fixture's members exist before this runs, so the cheap derivation is already in force when
  // Replace hashes the password. The token is made from the record that Replace returns, hence it
  // is valid for `sessions` until the next Replace.
  void SetUp() override {
    auto made = sessions.Replace("erstes-pw", "", false);
    ASSERT_TRUE(made.ok());
    token = Token(**made);
  }
  // The secret of the given record decides where the token is valid, so a test can make tokens for
  // an old or a new record. The failure is reported with EXPECT because the ASSERT macros work
  // only in functions that return void; the empty string then authenticates nowhere.
  static std::string Token(const core::SessionConfig& c) {
    auto t = core::GenerateSessionToken(c.token_secret, core::kSessionTokenValidity);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }

  core::testing::ScopedFastKdf fast;
  // The directory has to be declared before `sessions`, whose initialiser takes its path.
  testsupport::TempDir dir{"api-auth"};
  Sessions sessions{dir.path(), "the-api-key"};
  std::string token;
};

TEST_F(SessionsAuthTest, Rules) {
  const std::string cookie = "zovuduv_session=" + token;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    AuthKind want;
  };
  // The near misses pin down an exact comparison: with two blanks, "Bearer " is taken off and "
  // the-api-key" remains, which differs from the key by its leading blank. The last row shows that
  // the cookie carries tokens only, so a correct API key there gives nothing.
  const Case cases[] = {
      {"nothing", {}, AuthKind::kNone},
      {"key as Bearer", {{"Authorization", "Bearer the-api-key"}}, AuthKind::kHeader},
      {"scheme in lower case", {{"Authorization", "bearer the-api-key"}}, AuthKind::kNone},
      {"two blanks", {{"Authorization", "Bearer  the-api-key"}}, AuthKind::kNone},
      {"key as Basic", {{"Authorization", "Basic the-api-key"}}, AuthKind::kNone},
      {"X-API-Key", {{"X-API-Key", "the-api-key"}}, AuthKind::kHeader},
      {"X-API-Key prefix", {{"X-API-Key", "the-api-ke"}}, AuthKind::kNone},
      {"X-API-Key empty", {{"X-API-Key", ""}}, AuthKind::kNone},
      {"token as Bearer", {{"Authorization", "Bearer " + token}}, AuthKind::kHeader},
      {"token in lower-case bearer", {{"Authorization", "bearer " + token}}, AuthKind::kNone},
      {"token in cookie", {{"Cookie", cookie}}, AuthKind::kCookie},
      {"cookie among others", {{"Cookie", "a=b; " + cookie + "; c=d"}}, AuthKind::kCookie},
      {"only the first cookie counts",
       {{"Cookie", "zovuduv_session=x; " + cookie}},
       AuthKind::kNone},
      {"broken token", {{"Cookie", cookie + "0"}}, AuthKind::kNone},
      {"key in the cookie", {{"Cookie", "zovuduv_session=the-api-key"}}, AuthKind::kNone},
  };
  for (const Case& c : cases) {
    std::vector<HeaderField> fields;
    for (const auto& [k, v] : c.headers) fields.push_back({k, v});
    EXPECT_EQ(AuthOf(sessions, fields), c.want) << c.what;
  }
}

TEST_F(SessionsAuthTest, WithoutAnAPIKeyNoKeyHeaderMatches) {
  testsupport::TempDir other("api-auth-nokey");
  // With an empty key, a plain comparison would find an empty X-API-Key, or "Bearer " with nothing
  // behind it, equal to the configured key. No record is loaded here either, so the token rules
  // cannot match and a result other than kNone could come only from the key rules.
  const Sessions keyless(other.path(), "");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-API-Key", ""}, {"Authorization", "Bearer "}, {"Authorization", "Bearer x"}}) {
    EXPECT_EQ(AuthOf(keyless, {{name, value}}), AuthKind::kNone) << name << ": " << value;
  }
}

TEST_F(SessionsAuthTest, ResetAndExpiryEndTokens) {
  // Replacing the record also replaces its token secret. That is what ends the token from SetUp;
  // nothing is revoked one by one.
  auto reset = sessions.Replace("zweites-pw", "", false);
  ASSERT_TRUE(reset.ok());
  const std::string fresh = Token(**reset);
  const std::string old_cookie = "zovuduv_session=" + token;
  const std::string new_cookie = "zovuduv_session=" + fresh;
  EXPECT_EQ(AuthOf(sessions, {{"Cookie", old_cookie}}), AuthKind::kNone);
  EXPECT_EQ(AuthOf(sessions, {{"Cookie", new_cookie}}), AuthKind::kCookie);

  // The fake clock must be in place before `week` is made, so that its expiry is counted from the
  // same time that is advanced below. The end is exclusive: one second before the validity is over
  // the token still counts, at exactly the validity it is refused.
  util::FakeClock clock;
  util::ScopedClock scoped(&clock);
  const std::string week = Token(**reset);
  const std::string bearer = "Bearer " + week;
  const std::vector<HeaderField> h = {{"Authorization", bearer}};
  clock.Advance(core::kSessionTokenValidity - 1s);
  EXPECT_EQ(AuthOf(sessions, h), AuthKind::kHeader);
  clock.Advance(1s);
  EXPECT_EQ(AuthOf(sessions, h), AuthKind::kNone);
}

TEST_F(SessionsAuthTest, RecordIsLoadedFromTheDataDirectory) {
  // The constructor does not read the file, so the object is in set-up mode until Load has run.
  // The comparison below is of the records' contents, since the two objects hold separate copies.
  Sessions again(dir.path(), "");
  EXPECT_FALSE(again.configured());
  ASSERT_TRUE(again.Load().ok());
  EXPECT_EQ(*again.Current(), *sessions.Current());
  testsupport::TempDir empty("api-auth-empty");
  Sessions none(empty.path(), "");
  EXPECT_TRUE(none.Load().ok());
  EXPECT_FALSE(none.configured());
}

TEST(SessionCookieTest, Attributes) {
  struct Case {
    const char* token;
    bool tls;
    const char* want;
  };
  // The maximum age of 604800 seconds is 7 days. A deletion is the same cookie with an empty value
  // and Max-Age=0; it must keep the name and the path, because a browser removes only the cookie
  // that agrees in both. Secure depends on `tls` alone, also for a deletion.
  const Case cases[] = {
      {"t0k", false, "zovuduv_session=t0k; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict"},
      {"t0k", true,
       "zovuduv_session=t0k; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict"},
      {"", false, "zovuduv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {"", true, "zovuduv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionCookie(c.token, c.tls), c.want);
}

// ---- Through the server.

class SessionRoutesTest : public ::testing::Test {
 protected:
  // Set-up, login and reset each derive a key from a password; at full cost these tests would be
  // slow.
  core::testing::ScopedFastKdf fast;
};

TEST_F(SessionRoutesTest, SetupThenStatus) {
  TestServer s(FastOptions(), {}, /*with_session=*/false);
  ASSERT_TRUE(s.listen.ok());
  const int port = s.port();
  EXPECT_TRUE(Flag(s.Get("/api/auth/session-status"), "needs_setup"));
  const Reply get = s.Get("/api/auth/session-setup");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST erforderlich\n");

  const Reply short_pw =
      Fetch(port, "POST", "/api/auth/session-setup", kJSON, R"({"password":"abc"})");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body, "{\"error\":\"Passwort muss mindestens 4 Zeichen lang sein\"}\n");
  // A refused password must leave no file behind, or the next start would find a record and leave
  // the set-up mode.
  EXPECT_FALSE(util::FileExists(s.dir.File("session.json")));

  const Reply ok = Fetch(port, "POST", "/api/auth/session-setup", kJSON,
                         R"({"password":"abcd","dashboard_name":"Buero"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"message\":\"Session-Passwort gesetzt\",\"success\":true}\n");
  const std::string token = CookieToken(ok);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(ok.Header("Set-Cookie"),
            "zovuduv_session=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(s.manager.dashboard_name(), "Buero");
  struct stat st {};
  ASSERT_EQ(::stat(s.dir.File("session.json").c_str(), &st), 0);
  // The mask removes the file type bits from the mode; what remains must be reading and writing
  // for the owner alone, since the file holds the token secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Reply status = s.Get("/api/auth/session-status", CookieOf(token));
  EXPECT_EQ(status.body,
            "{\"dashboard_name\":\"Buero\",\"has_wallet\":false,\"logged_in\":true,"
            "\"needs_setup\":false,\"wallet_reauth\":false,\"wallet_unlocked\":false}\n");
  // `logged_in` speaks of the request, not of the server: the same call without the cookie answers
  // false although a valid token exists.
  EXPECT_FALSE(Flag(s.Get("/api/auth/session-status"), "logged_in"));

  // Once a record exists the set-up is refused with and without a valid cookie, so being logged in
  // is no way to overwrite the password here; that is left to the reset route.
  for (const Headers& h : {kJSON, With(kJSON, "Cookie", "zovuduv_session=" + token)}) {
    const Reply again =
        Fetch(port, "POST", "/api/auth/session-setup", h, R"({"password":"andere"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "{\"error\":\"Session-Passwort bereits gesetzt\"}\n");
  }
}

TEST_F(SessionRoutesTest, Login) {
  TestServer s(FastOptions(), {}, /*with_session=*/false);
  ASSERT_TRUE(s.listen.ok());
  const int port = s.port();
  const Reply no_record = Fetch(port, "POST", "/login", kForm, "password=abcd");
  EXPECT_EQ(no_record.status, 400);
  EXPECT_EQ(no_record.body, "{\"error\":\"Kein Session-Passwort gesetzt\"}\n");
  // The password holds a blank, a plus and an ampersand. The form below must write them as
  // "p+w%2B%26x": an unescaped ampersand would end the field, and an unescaped plus would be read
  // as a blank. JSON sends the same text as it is.
  ASSERT_EQ(
      Fetch(port, "POST", "/api/auth/session-setup", kJSON, R"({"password":"p w+&x"})").status,
      200);

  // A form login with the right password (escaped in the form).
  const Reply form = Fetch(port, "POST", "/login", kForm, "password=p+w%2B%26x");
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.Header("Location"), "/?splash=1");
  EXPECT_TRUE(Flag(s.Get("/api/auth/session-status", CookieOf(CookieToken(form))), "logged_in"));

  // A JSON login answers the token, which authenticates as Bearer.
  const Reply json = Fetch(port, "POST", "/login", kJSON, R"({"password":"p w+&x"})");
  ASSERT_EQ(json.status, 200);
  const auto o = ParseJson(json.body).as_object();
  EXPECT_TRUE(o.at("success").as_bool());
  EXPECT_FALSE(o.at("wallet_unlocked").as_bool());
  const std::string token(o.at("token").as_string());
  EXPECT_EQ(s.Get("/api/logs/stats", {{"Authorization", "Bearer " + token}}).status, 200);

  // Wrong passwords: the page or the JSON error, each after the pause.
  struct Wrong {
    Headers headers;
    std::string body;
    bool page;
  };
  const Wrong wrongs[] = {
      {kForm, "password=falsch", true},
      {kJSON, R"({"password":"falsch"})", false},
      // Not exactly application/json: read as a form, which holds no password.
      {{{"Content-Type", "application/json; charset=utf-8"}}, R"({"password":"p w+&x"})", true},
  };
  // In parallel: each pause is a timer of its own request.
  std::vector<std::future<std::pair<Reply, std::chrono::steady_clock::duration>>> answers;
  // The tasks capture by reference, which holds because `w` refers to an element of `wrongs`, and
  // that array, `s` and `port` outlive the futures. The three pauses overlap, so the loop costs
  // about half a second instead of one and a half.
  for (const Wrong& w : wrongs) {
    answers.push_back(std::async(std::launch::async, [&] {
      // Measured inside the task, so the duration covers its own request and not the wait for the
      // other answers. Only a lower bound is checked, as a busy machine may take any time longer.
      const auto start = std::chrono::steady_clock::now();
      Reply r = Fetch(port, "POST", "/login", w.headers, w.body);
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    }));
  }
  for (size_t i = 0; i < std::size(wrongs); ++i) {
    const Wrong& w = wrongs[i];
    const auto [r, took] = answers[i].get();
    EXPECT_GE(took, 500ms) << w.body;
    EXPECT_EQ(r.status, 401) << w.body;
    EXPECT_FALSE(r.HasHeader("Set-Cookie"));
    if (w.page) {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("<div class=\"err\">Falsches Passwort</div>"), std::string::npos);
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"Falsches Passwort\"}\n");
    }
  }
  const Reply put = Fetch(port, "PUT", "/login");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "Method not allowed\n");
}

// The wallets are tried with the wallet password, or with the session password when none is
// given; the first password login also ends the re-login state.
TEST_F(SessionRoutesTest, LoginUnlocksWallets) {
  TestServer s(FastOptions(), {}, /*with_session=*/false);
  ASSERT_TRUE(s.listen.ok());
  // The fake wallet now has a wallet password but is still locked, the one state in which a login
  // has something to unlock.
  s.wallet.master = true;
  ASSERT_EQ(Fetch(s.port(), "POST", "/api/auth/session-setup", kJSON,
                  std::string(R"({"password":")") + kTestWalletPassword + "\"}")
                .status,
            200);
  // Setting the password does not count as a login, so the re-login state still holds after it.
  EXPECT_TRUE(Flag(s.Get("/api/auth/session-status"), "wallet_reauth"));

  // The session password would open the wallets here, but a given wallet password is the only one
  // tried: the login succeeds and the wallets stay locked. The re-login state ends all the same,
  // because it depends on the login and not on the unlocking.
  const Reply other = Fetch(
      s.port(), "POST", "/login", kJSON,
      std::string(R"({"password":")") + kTestWalletPassword + R"(","wallet_password":"anderes"})");
  ASSERT_EQ(other.status, 200);
  EXPECT_FALSE(Flag(other, "wallet_unlocked"));
  EXPECT_FALSE(Flag(s.Get("/api/auth/session-status"), "wallet_reauth"));

  const Reply same =
      Fetch(s.port(), "POST", "/login", kJSON,
            std::string(R"({"password":")") + kTestWalletPassword + R"(","wallet_password":""})");
  ASSERT_EQ(same.status, 200);
  EXPECT_TRUE(Flag(same, "wallet_unlocked"));
  // Exactly two attempts in this order: the set-up made none, the wrong wallet password was not
  // followed by a try with the session password, and the empty one counted as not given.
  EXPECT_EQ(s.wallet.unlock_attempts(), (std::vector<std::string>{"anderes", kTestWalletPassword}));
}

// The pause after a wrong password is a timer on the server's clock, not a waiting thread:
// more wrong logins wait at once than there are threads to run them, the other routes (also a
// right login) are answered meanwhile, and the answers come when the clock has moved 500 ms.
TEST_F(SessionRoutesTest, WrongPasswordPauseHoldsNoThread) {
  // Declared before the server, which keeps a pointer to it through the options, so that the clock
  // is destroyed after it.
  util::FakeClock clock;
  ServerOptions o = FastOptions();
  o.handler_threads = 1;
  o.clock = &clock;
  TestServer s(o);
  ASSERT_TRUE(s.listen.ok());
  constexpr size_t kWrong = 6;  // more than the password lane's and the pool's threads
  std::vector<std::future<Reply>> wrong;
  for (size_t i = 0; i < kWrong; ++i) {
    wrong.push_back(std::async(std::launch::async, [&] {
      return Fetch(s.port(), "POST", "/login", kJSON, R"({"password":"falsch"})");
    }));
  }
  // The clock may move only when every wrong login has begun its pause: one that began later would
  // be due 500 ms after that moment and would not be answered by the steps below. The loop gives
  // up after 5000 rounds, so a missing answer fails the check below.
  for (int i = 0; i < 5000 && s.server->held_answers() < kWrong; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(s.server->held_answers(), kWrong);
  EXPECT_EQ(s.Get("/api/logs/stats", kKey).status, 200);
  EXPECT_EQ(Fetch(s.port(), "POST", "/login", kJSON, R"({"password":"server-test-pw"})").status,
            200);
  // The two steps add up to 500 ms. After 499 ms a full round trip to the server is made before
  // the futures are looked at, and none may be ready; the last millisecond releases all six.
  clock.Advance(499ms);
  EXPECT_EQ(s.Get("/api/logs/stats", kKey).status, 200);
  for (auto& f : wrong) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  for (auto& f : wrong) EXPECT_EQ(f.get().status, 401);
  EXPECT_EQ(s.server->held_answers(), 0u);
}

TEST_F(SessionRoutesTest, Logout) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const std::string deleted = "zovuduv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  // A logout needs no credentials and answers success even when there is nothing to end. The
  // content type picks the form of the answer: JSON here, a redirect to the login page below.
  const Reply json = Fetch(s.port(), "POST", "/logout", kJSON);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"success\":true}\n");
  EXPECT_EQ(json.Header("Set-Cookie"), deleted);
  // The first round already ends the token, so the second one logs out with a token that is no
  // longer valid and must get the same answer.
  for (const char* method : {"GET", "POST"}) {
    const Reply page = Fetch(s.port(), method, "/logout", CookieOf(s.token));
    EXPECT_EQ(page.status, 303) << method;
    EXPECT_EQ(page.Header("Location"), "/login");
    EXPECT_EQ(page.Header("Set-Cookie"), deleted);
  }
}

TEST_F(SessionRoutesTest, LogoutEndsTheTokenNotOnlyTheCookie) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  // Made from the same secret as the server's own token. This tells revoking one token from
  // changing the secret, which would end both.
  const std::string other =
      core::GenerateSessionToken(s.server->sessions().Current()->token_secret, 2h).value();
  const Headers bearer = {{"Authorization", "Bearer " + s.token}};
  auto logged_in = [&](const Headers& h) {
    return Flag(s.Get("/api/auth/session-status", h), "logged_in");
  };
  ASSERT_TRUE(logged_in(CookieOf(s.token)));
  ASSERT_TRUE(logged_in(bearer));
  EXPECT_EQ(Fetch(s.port(), "GET", "/logout", CookieOf(s.token)).status, 303);
  // A copy of the token kept elsewhere is refused too, in either form; other tokens live on.
  EXPECT_FALSE(logged_in(CookieOf(s.token)));
  EXPECT_FALSE(logged_in(bearer));
  EXPECT_TRUE(logged_in(CookieOf(other)));
  EXPECT_EQ(Fetch(s.port(), "POST", "/logout", {{"Authorization", "Bearer " + other}}).status, 303);
  EXPECT_FALSE(logged_in(CookieOf(other)));
}

TEST_F(SessionRoutesTest, ResetWithTheWalletPassword) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const int port = s.port();
  // The texts are put into the JSON without escaping, so a quote or backslash in an argument would
  // break the body.
  auto reset = [&](const std::string& wallet_pw, const std::string& new_pw) {
    return Fetch(
        port, "POST", "/api/auth/session-reset", kJSON,
        R"({"wallet_password":")" + wallet_pw + R"(","new_session_password":")" + new_pw + "\"}");
  };
  // The wallet password sent is the right one, but as long as no master password is set there is
  // nothing to prove it against, and the reset is refused before any comparison counts.
  const Reply no_master = reset(kTestWalletPassword, "neues-pw");
  EXPECT_EQ(no_master.status, 400);
  EXPECT_EQ(no_master.body,
            "{\"error\":\"Kein Wallet-Passwort gesetzt — Reset nicht moeglich\"}\n");
  s.wallet.master = true;

  const auto start = std::chrono::steady_clock::now();
  const Reply wrong = reset("falsch", "neues-pw");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"Falsches Wallet-Passwort\"}\n");
  // "neu" has three characters, one too few. With the right wallet password this shows that the
  // length is checked on its own, and the old token must survive the refusal.
  const Reply short_pw = reset(kTestWalletPassword, "neu");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body,
            "{\"error\":\"Neues Session-Passwort muss mindestens 4 Zeichen lang sein\"}\n");
  EXPECT_EQ(s.Get("/api/auth/session-status", CookieOf(s.token)).status, 200);
  EXPECT_TRUE(Flag(s.Get("/api/auth/session-status", CookieOf(s.token)), "logged_in"));

  const Reply ok = reset(kTestWalletPassword, "neues-pw");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"message\":\"Session-Passwort zurueckgesetzt\",\"success\":true}\n");
  // The new secret logs out every older token at once; the caller stays logged in only through the
  // cookie in the answer.
  EXPECT_FALSE(Flag(s.Get("/api/auth/session-status", CookieOf(s.token)), "logged_in"));
  EXPECT_TRUE(Flag(s.Get("/api/auth/session-status", CookieOf(CookieToken(ok))), "logged_in"));
  EXPECT_EQ(Fetch(port, "POST", "/login", kJSON, R"({"password":"neues-pw"})").status, 200);
}

// The new record replaces the old file in one step: a failed write answers 500 and leaves
// the old file and the old record in force (the node never falls back to set-up mode).
TEST_F(SessionRoutesTest, FailedResetWriteKeepsTheOldRecord) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  s.wallet.master = true;
  auto before = util::ReadFile(s.dir.File("session.json"));
  ASSERT_TRUE(before.ok());
  Reply r;
  {
    // The limit is far below the size of a record, so writing the new one fails. It is confined to
    // this block so that the checks and the login below run without it.
    core::testing::ScopedFileSizeLimit limit(16);
    r = Fetch(s.port(), "POST", "/api/auth/session-reset", kJSON,
              std::string(R"({"wallet_password":")") + kTestWalletPassword +
                  R"(","new_session_password":"neues-pw"})");
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"Session-Reset fehlgeschlagen: ")) << r.body;
  // A file that has vanished reads as an empty string here and so differs from the old contents as
  // well.
  EXPECT_EQ(util::ReadFile(s.dir.File("session.json")).value_or(""), *before);
  EXPECT_TRUE(Flag(s.Get("/api/auth/session-status", CookieOf(s.token)), "logged_in"));
  EXPECT_FALSE(Flag(s.Get("/api/auth/session-status"), "needs_setup"));
  EXPECT_EQ(Fetch(s.port(), "POST", "/login", kJSON, R"({"password":"server-test-pw"})").status,
            200);
}

TEST_F(SessionRoutesTest, DashboardName) {
  {
    TestServer none(FastOptions(), {}, /*with_session=*/false);
    ASSERT_TRUE(none.listen.ok());
    // The key authenticates without any record, so the request gets past the gate and reaches the
    // route's own refusal: 400, not 401.
    const Reply r =
        Fetch(none.port(), "POST", "/api/auth/dashboard-name", kKey, R"({"dashboard_name":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"Keine Session konfiguriert\"}\n");
  }
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  EXPECT_EQ(Fetch(s.port(), "POST", "/api/auth/dashboard-name", {}, "{}").status, 401);
  const Reply ok = Fetch(s.port(), "POST", "/api/auth/dashboard-name", CookieOf(s.token),
                         R"({"dashboard_name":"Keller"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"dashboard_name\":\"Keller\",\"success\":true}\n");
  EXPECT_EQ(s.manager.dashboard_name(), "Keller");
  // Read from disk rather than asked of the server, since a name changed only in memory would be
  // lost at the next start.
  auto loaded = core::LoadSessionConfig(s.dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->dashboard_name, "Keller");
  {
    core::testing::ScopedFileSizeLimit limit(16);
    const Reply failed = Fetch(s.port(), "POST", "/api/auth/dashboard-name", CookieOf(s.token),
                               R"({"dashboard_name":"Dachboden"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.body.starts_with("{\"error\":\"Speichern fehlgeschlagen: ")) << failed.body;
  }
  // The name shown must still be the one in the file; if the memory were changed before the write
  // succeeded, "Dachboden" would appear here and be gone after a restart.
  EXPECT_EQ(ParseJson(s.Get("/api/auth/session-status").body)
                .as_object()
                .at("dashboard_name")
                .as_string(),
            "Keller");
}

// ---- The page.

// How often `what` occurs in `text`.
int Occurrences(const std::string& text, const std::string& what) {
  // The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa". An empty `what` is found at every position and at the end, which gives the length
  // plus one.
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(LoginPageTest, Modes) {
  struct Case {
    const char* what;
    LoginPageInput in;
    int inputs;
    bool wallet_box;
    bool reset_block;
    bool identity_block;
  };
  auto input = [](LoginMode mode, bool session, bool master, bool unlocked) {
    LoginPageInput in;
    in.mode = mode;
    in.session_configured = session;
    in.master_configured = master;
    in.wallets_unlocked = unlocked;
    in.version = "0.30.22";
    return in;
  };
  // The input counts add up by block. With the wallets locked there are 2 in the main form, 2 for
  // the reset and 2 for the identity box, 6 in all; unlocking removes the wallet field and leaves
  // 5. Without a master password the reset block goes too, leaving 1 + 2 = 3. In set-up mode all 3
  // belong to the main form.
  const Case cases[] = {
      {"setup", input(LoginMode::kSetup, false, false, false), 3, false, false, false},
      {"login without master", input(LoginMode::kLogin, true, false, false), 3, false, false, true},
      {"login, wallets locked", input(LoginMode::kLogin, true, true, false), 6, true, true, true},
      {"login, wallets unlocked", input(LoginMode::kLogin, true, true, true), 5, false, true, true},
  };
  for (const Case& c : cases) {
    const std::string page = LoginPageHTML(c.in);
    // The main form's inputs, plus two in the reset form and two in the identity box.
    EXPECT_EQ(Occurrences(page, "<input"), c.inputs) << c.what;
    EXPECT_EQ(page.find("name=\"wallet_password\" placeholder=\"Wallet-Passwort (fuer Mining)\"") !=
                  std::string::npos,
              c.wallet_box)
        << c.what;
    EXPECT_EQ(page.find("id=\"resetForm\"") != std::string::npos, c.reset_block) << c.what;
    EXPECT_EQ(page.find("Mit zide.name (DID) anmelden") != std::string::npos, c.identity_block)
        << c.what;
    EXPECT_NE(page.find("<div class=\"ver\">v0.30.22</div>"), std::string::npos);
  }
  const std::string setup = LoginPageHTML(cases[0].in);
  EXPECT_NE(setup.find("<title>Zovuduv - Session-Passwort einrichten</title>"), std::string::npos);
  EXPECT_NE(setup.find("action=\"/api/auth/session-setup\""), std::string::npos);
  const std::string login = LoginPageHTML(cases[1].in);
  EXPECT_NE(login.find("<title>Zovuduv - Dashboard-Zugang</title>"), std::string::npos);
  EXPECT_NE(login.find("id=\"mainForm\" method=\"POST\" action=\"/login\""), std::string::npos);
}

TEST(LoginPageTest, InsertedTextsAreEscaped) {
  LoginPageInput in;
  in.session_configured = true;
  in.dashboard_name = "<b>x</b>";
  // Holds each character that needs escaping in text or in a quoted attribute. The ampersand tests
  // the order too: replaced last, it would spoil the other entities and turn "&#34;" into
  // "&amp;#34;".
  in.error = "\"&'<script>";
  const std::string page = LoginPageHTML(in);
  EXPECT_NE(page.find("<div class=\"name\">&lt;b&gt;x&lt;/b&gt;</div>"), std::string::npos);
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"err\">&#34;&amp;&#39;&lt;script&gt;</div>"), std::string::npos);
}

TEST_F(SessionRoutesTest, PageThroughTheServer) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const std::string restart =
      "Server wurde neu gestartet — bitte erneut anmelden um Wallets zu entsperren.";
  struct Case {
    const char* target;
    bool restart_message;
  };
  for (const Case& c : {Case{"/login", false}, Case{"/login?wallet_reauth=1", true},
                        Case{"/login?wallet_reauth=2", false}}) {
    const Reply r = s.Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.body.find(restart) != std::string::npos, c.restart_message) << c.target;
    EXPECT_NE(r.body.find("action=\"/login\""), std::string::npos) << c.target;
  }
  // Without a record: the set-up mode, and on the machine itself no refusal line.
  TestServer fresh(FastOptions(), {}, /*with_session=*/false);
  ASSERT_TRUE(fresh.listen.ok());
  const Reply setup = fresh.Get("/login");
  EXPECT_NE(setup.body.find("action=\"/api/auth/session-setup\""), std::string::npos);
  EXPECT_EQ(setup.body.find("kann nur lokal"), std::string::npos);
  // The connection still comes from the machine itself; only the Host name is foreign. That is
  // enough for the refusal line, so the peer's address alone does not make a request local.
  const Reply rebound = fresh.Get("/login", {{"Host", "evil.example:8080"}});
  EXPECT_NE(rebound.body.find("kann nur lokal"), std::string::npos);
}

// ---- Password hashing under load (production cost).

size_t ResidentBytes() {
  // The first two numbers of statm are the total and the resident size in pages, so with pages of
  // 4096 bytes a value of 25600 means 100 MiB. If the file cannot be read, both stay 0 and the
  // result is 0.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Twenty wrong logins at once: at most two derivations run at a time, so the extra memory
// stays near two of them, and other routes are answered meanwhile.
TEST(SessionLoadTest, ParallelWrongLoginsShareTwoDerivations) {
  TestServer s;  // the record is made at the lowest cost; the checks below run at full cost
  ASSERT_TRUE(s.listen.ok());
  constexpr size_t kDerivation = size_t{64} << 20;
  constexpr size_t kLogins = 20;
  // While no derivation may start, the logins fill the password lane and queue behind it; a
  // quick route (answered on the io threads) and a route of the handler pool are answered
  // meanwhile: the logins must not occupy the pool.
  auto held = std::make_unique<core::testing::HeldDerivations>();
  // The hold above is taken before the first login starts, so no derivation can slip through and
  // finish before the checks.
  std::vector<std::future<int>> logins;
  for (size_t i = 0; i < kLogins; ++i) {
    logins.push_back(std::async(std::launch::async, [&] {
      return Fetch(s.port(), "POST", "/login", kJSON, R"({"password":"falsch"})").status;
    }));
  }
  // With two derivations allowed, 2 logins wait at the hold and the other 18 stand in the queue.
  // Both numbers are needed: together they account for all twenty, so none is still on its way
  // when the quick routes are tried.
  constexpr size_t kLane = core::kMaxConcurrentDerivations;
  auto all_waiting = [&] {
    return core::testing::HeldDerivations::Waiting() == static_cast<int>(kLane) &&
           s.server->queued_password_requests() == kLogins - kLane;
  };
  for (int i = 0; i < 60'000 && !all_waiting(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_waiting()) << core::testing::HeldDerivations::Waiting() << " "
                             << s.server->queued_password_requests();
  for (const char* path : {"/api/version", "/api/logs/stats"}) {
    EXPECT_EQ(s.Get(path, kKey).status, 200) << path;
  }
  for (auto& f : logins) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

  // Taken while the derivations are held, so the server, the client threads and the waiting
  // requests are already counted and the later rise is mostly the derivations' own memory.
  const size_t baseline = ResidentBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  // Started before the hold is released, so the rise is not missed. Only this thread writes
  // `peak`, which is why a plain compare and store is enough. Until the join below, use EXPECT and
  // not ASSERT: an early return would destroy a running thread object and terminate the process.
  std::thread sampler([&] {
    while (!done) {
      const size_t now = ResidentBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  held.reset();
  // The routes stay answered while the derivations run.
  int answers = 0;
  // The limit of 1000 rounds ends the loop even if the last login is never answered.
  while (logins.back().wait_for(0s) != std::future_status::ready && answers < 1000) {
    for (const char* path : {"/api/version", "/api/logs/stats"}) {
      EXPECT_EQ(s.Get(path, kKey).status, 200) << path;
    }
    ++answers;
  }
  for (auto& f : logins) EXPECT_EQ(f.get(), 401);
  // Set only after all logins are answered, so the sampling covers every derivation; the join
  // comes before `peak` is read for the result.
  done = true;
  sampler.join();
  EXPECT_EQ(core::testing::HeldDerivations::Waiting(), 0);
  EXPECT_EQ(s.server->queued_password_requests(), 0u);
  // In builds that inflate the resident memory the figures say nothing; the checks on answers and
  // queues above have been made by then.
  if (testsupport::kResidentMemoryInflated) return;
  // The sizes are unsigned, so a peak below the baseline has to become 0 instead of a huge number.
  const size_t extra = peak > baseline ? peak - baseline : 0;
  // The lower bound of 32 MiB proves that the sampler saw a derivation at all. Two take 128 MiB
  // and pass below the upper bound of 192 MiB with 64 MiB to spare for other memory; three would
  // reach it and fail.
  EXPECT_GE(extra, kDerivation / 2) << "no derivation seen";
  EXPECT_LT(extra, 3 * kDerivation) << "more than two derivations at once";
}

}  // namespace
}  // namespace zovuduv::api
