#include "util/error.h"

#include <gtest/gtest.h>

#include "util/format.h"
#include "util/result.h"

namespace zovuduv::util {
namespace {

const Error kErrShared("tx closed");

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  ZV_ASSIGN_OR_RETURN(int half, Half(v));
  ZV_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Result<> Check(bool fail) {
  if (fail) return kErrShared;
  return Ok();
}

Result<> Outer(bool fail) {
  ZV_RETURN_IF_ERROR(Check(fail));
  return Ok();
}

TEST(ErrorTest, IdentityNotTextDecidesEquality) {
  const Error same_text("tx closed");
  EXPECT_FALSE(same_text == kErrShared);
  EXPECT_TRUE(Error(kErrShared) == kErrShared);
  EXPECT_FALSE(same_text.Is(kErrShared));
}

TEST(ErrorTest, IsFindsCauseThroughWrapping) {
  const Error once = Errorf("commit fehlgeschlagen: %w", kErrShared);
  const Error twice = Errorf("block speichern: %w", once);
  EXPECT_EQ(twice.message(), "block speichern: commit fehlgeschlagen: tx closed");
  EXPECT_TRUE(twice.Is(kErrShared));
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(once.Is(twice));
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_TRUE(*twice.cause() == once);
  // %v keeps the text but not the cause.
  EXPECT_FALSE(Errorf("x: %v", kErrShared).Is(kErrShared));
}

TEST(ErrorTest, SubjectTravelsUpThroughWrapping) {
  EXPECT_EQ(kErrShared.Subject(), "");
  const Error named = Error::WithSubject(kErrShared, "tx-1");
  EXPECT_EQ(named.message(), kErrShared.message());
  EXPECT_TRUE(named.Is(kErrShared));
  const Error wrapped = Errorf("ungültiger Block: %w", named);
  EXPECT_EQ(wrapped.Subject(), "tx-1");
  // The nearest subject wins; %v drops the cause and with it the subject.
  EXPECT_EQ(Error::WithSubject(wrapped, "tx-2").Subject(), "tx-2");
  EXPECT_EQ(Errorf("x: %v", named).Subject(), "");
}

TEST(ResultTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
  EXPECT_TRUE(Outer(false).ok());
  EXPECT_TRUE(Outer(true).error() == kErrShared);
}

TEST(ResultDeathTest, WrongAccessAborts) {
  EXPECT_DEATH((void)Half(3).value(), "");
  EXPECT_DEATH((void)Half(2).error(), "");
}

}  // namespace
}  // namespace zovuduv::util
