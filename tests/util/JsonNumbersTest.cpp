// Whole numbers from outside JSON, clamped to the field they land in.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "util/JsonNumbers.h"

using nlohmann::json;
using pexon::util::ClampedInt;
using pexon::util::ClampedMember;

// Fractions are truncated toward zero, values outside the field are clamped to its nearest end,
// and a value that is not finite gives the fallback.
TEST(JsonNumbers, EveryKindOfNumberLandsInsideTheField) {
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    json value;
    std::int32_t as32;
    std::int64_t as64;
  };
  // 2147483648.0 is one past INT32_MAX, so it is clamped for 32 bits but kept for 64 bits; the
  // largest unsigned 64-bit value is clamped in both.
  const Case cases[] = {
      {json(7), 7, 7},
      {json(-7), -7, -7},
      {json(7.9), 7, 7},
      {json(-7.9), -7, -7},
      {json(1e308), INT32_MAX, kMax64},
      {json(-1e308), INT32_MIN, kMin64},
      {json(9223372036854775808.0), INT32_MAX, kMax64},  // 2^63, one past int64
      {json(-9223372036854775808.0), INT32_MIN, kMin64},
      {json(2147483648.0), INT32_MAX, 2147483648},
      {json(-2147483648.0), INT32_MIN, -2147483648},
      {json(std::uint64_t{18446744073709551615ULL}), INT32_MAX, kMax64},
      {json(kMin64), INT32_MIN, kMin64},
      {json(std::numeric_limits<double>::infinity()), -1, -1},  // not finite: the fallback
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampedInt<std::int32_t>(c.value, -1), c.as32) << c.value.dump();
    EXPECT_EQ(ClampedInt<std::int64_t>(c.value, -1), c.as64) << c.value.dump();
  }
}

TEST(JsonNumbers, AMissingMemberGivesTheFallbackAndAnotherTypeIsRefused) {
  // 1e300 is clamped like any large double, while a string holding digits is not converted.
  const json object = {{"n", 1e300}, {"s", "12"}};
  EXPECT_EQ(ClampedMember<std::int32_t>(object, "absent", 42), 42);
  EXPECT_EQ(ClampedMember<std::int32_t>(object, "n", 42), INT32_MAX);
  // The refusal comes as the library's type_error rather than as the fallback.
  EXPECT_THROW(ClampedMember<std::int32_t>(object, "s", 0), json::type_error);
}
