/*
 * Checks that system error numbers and explicit failures become Error values with the right code
 * and readable text.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace base {
namespace {

TEST(OsError, TellsNotFoundApartAndNamesThePath) {
  Error missing = os_error("open", "/no/such", ENOENT);
  EXPECT_EQ(missing.code, kNotFound);
  EXPECT_NE(missing.message.find("/no/such"), std::string::npos);
  // An error number other than ENOENT gets the general code, here with an empty path.
  EXPECT_EQ(os_error("write", "", EIO).code, kOsFailure);
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = fail("Thing", -4, "broken");
  ASSERT_TRUE(good.has_value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().describe(), "Thing (-4): broken");
}

}  // namespace
}  // namespace base
