#include "value_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

struct Encoded {
  std::string json;
  std::optional<std::string> error;
};

Encoded encode(ValueForm form, std::string_view text) {
  OutputBuffer out;
  Encoded result;
  result.error = appendJsonValue(out, form, text);
  result.json = std::string(out.view());
  return result;
}

}  // namespace

TEST(ValueForms, TypeIdsPickTheirForm) {
  EXPECT_EQ(valueFormFor(16), ValueForm::Boolean);
  for (unsigned id : {20u, 21u, 23u}) EXPECT_EQ(valueFormFor(id), ValueForm::Integer);
  for (unsigned id : {700u, 701u}) EXPECT_EQ(valueFormFor(id), ValueForm::Float);
  for (unsigned id : {18u, 25u, 1043u}) EXPECT_EQ(valueFormFor(id), ValueForm::Text);
  EXPECT_EQ(valueFormFor(17), ValueForm::Bytes);
  EXPECT_EQ(valueFormFor(1082), ValueForm::Date);
  EXPECT_EQ(valueFormFor(1114), ValueForm::Timestamp);
  EXPECT_EQ(valueFormFor(1184), ValueForm::TimestampTz);
  EXPECT_EQ(valueFormFor(1083), ValueForm::Time);
  EXPECT_EQ(valueFormFor(1266), ValueForm::TimeTz);
  // numeric, money, uuid, json, jsonb, int4[], interval, bpchar, name, oid, inet
  for (unsigned id : {1700u, 790u, 2950u, 114u, 3802u, 1007u, 1186u, 1042u, 19u, 26u, 869u}) {
    EXPECT_EQ(valueFormFor(id), ValueForm::ServerText) << id;
  }
}

TEST(ValueForms, ValuesThatHaveAJsonForm) {
  struct Case {
    ValueForm form;
    std::string text, json;
  } cases[] = {
      {ValueForm::Boolean, "t", "true"},
      {ValueForm::Boolean, "f", "false"},
      {ValueForm::Integer, "9007199254740993", "9007199254740993"},
      {ValueForm::Integer, "-9223372036854775808", "-9223372036854775808"},
      {ValueForm::Integer, "0", "0"},
      {ValueForm::Integer, "00", "0"},
      {ValueForm::Integer, "-007", "-7"},
      {ValueForm::Integer, "-0", "0"},
      {ValueForm::Float, "1.5", "1.5"},
      {ValueForm::Float, "1.1", "1.1"},
      {ValueForm::Float, "0.1", "0.1"},
      {ValueForm::Float, "-0", "-0"},
      {ValueForm::Float, "100", "100"},
      {ValueForm::Float, "1e+20", "100000000000000000000"},
      {ValueForm::Float, "1e+21", "1e+21"},
      {ValueForm::Float, "1.2345e+300", "1.2345e+300"},
      {ValueForm::Float, "1e-06", "0.000001"},
      {ValueForm::Float, "1e-07", "1e-7"},
      {ValueForm::Float, "-1.5e-07", "-1.5e-7"},
      {ValueForm::Float, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {ValueForm::Float, "0.30000000000000004", "0.30000000000000004"},
      {ValueForm::Text, "line\nbreak", R"("line\nbreak")"},
      {ValueForm::ServerText, "1.50", R"("1.50")"},
      {ValueForm::ServerText, R"({"a": 1})", R"("{\"a\": 1}")"},
      {ValueForm::ServerText, "{1,2,3}", R"("{1,2,3}")"},
      {ValueForm::Bytes, "\\x6869", R"("hi")"},
      {ValueForm::Bytes, "\\x68ff69", "\"h\xEF\xBF\xBDi\""},
      {ValueForm::Bytes, "\\x", R"("")"},
      {ValueForm::Bytes, "hi", R"("hi")"},
      {ValueForm::Bytes, "h\\377i", "\"h\xEF\xBF\xBDi\""},
      {ValueForm::Bytes, "a\\\\b\\000", R"("a\\b\u0000")"},
      {ValueForm::Date, "2024-01-30", R"("2024-01-30T00:00:00Z")"},
      {ValueForm::Date, "infinity", R"("infinity")"},
      {ValueForm::Date, "-infinity", R"("-infinity")"},
      {ValueForm::Date, "0001-01-01 BC", R"("0000-01-01T00:00:00Z")"},
      {ValueForm::Date, "9999-12-31", R"("9999-12-31T00:00:00Z")"},
      {ValueForm::Timestamp, "2024-01-30 02:07:32.5", R"("2024-01-30T02:07:32.5Z")"},
      {ValueForm::Timestamp, "2024-01-30 02:07:32.123456", R"("2024-01-30T02:07:32.123456Z")"},
      {ValueForm::Timestamp, "2024-01-30 02:07:32.100000", R"("2024-01-30T02:07:32.1Z")"},
      {ValueForm::Timestamp, "2024-01-30 02:07:32", R"("2024-01-30T02:07:32Z")"},
      {ValueForm::Timestamp, "infinity", R"("infinity")"},
      {ValueForm::TimestampTz, "2024-01-30 02:07:32.5+00", R"("2024-01-30T02:07:32.5Z")"},
      {ValueForm::TimestampTz, "2024-01-30 02:07:32+05:30", R"("2024-01-30T02:07:32+05:30")"},
      {ValueForm::TimestampTz, "2024-01-30 02:07:32-03", R"("2024-01-30T02:07:32-03:00")"},
      {ValueForm::TimestampTz, "-infinity", R"("-infinity")"},
      // An offset with seconds is cut to minutes and the clock moved, so the instant stays.
      {ValueForm::TimestampTz, "1900-01-01 00:00:00+00:19:32", R"("1899-12-31T23:59:28+00:19")"},
      {ValueForm::TimestampTz, "1900-01-01 12:00:00-00:01:15", R"("1900-01-01T12:00:15-00:01")"},
      {ValueForm::Time, "12:34:56", R"("0000-01-01T12:34:56Z")"},
      {ValueForm::Time, "12:34:56.25", R"("0000-01-01T12:34:56.25Z")"},
      {ValueForm::Time, "24:00:00", R"("0000-01-02T00:00:00Z")"},
      {ValueForm::TimeTz, "12:34:56+02", R"("0000-01-01T12:34:56+02:00")"},
      {ValueForm::TimeTz, "12:34:56-09:30", R"("0000-01-01T12:34:56-09:30")"},
      {ValueForm::TimeTz, "24:00:00+00", R"("0000-01-02T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    const Encoded result = encode(c.form, c.text);
    EXPECT_FALSE(result.error) << c.text << ": " << *result.error;
    EXPECT_EQ(result.json, c.json) << c.text;
  }
}

TEST(ValueForms, ValuesWithoutAJsonFormGiveTheEncodersError) {
  struct Case {
    ValueForm form;
    std::string text, error;
  } cases[] = {
      {ValueForm::Float, "NaN", "unsupported value: NaN"},
      {ValueForm::Float, "Infinity", "unsupported value: +Inf"},
      {ValueForm::Float, "-Infinity", "unsupported value: -Inf"},
      {ValueForm::Date, "0002-01-01 BC", "year outside of range [0,9999]: 0002-01-01 BC"},
      {ValueForm::Date, "10000-01-01", "year outside of range [0,9999]: 10000-01-01"},
      {ValueForm::Date, "5874897-12-31", "year outside of range [0,9999]: 5874897-12-31"},
      {ValueForm::Timestamp, "0044-03-15 12:00:00 BC", "year outside of range [0,9999]: 0044-03-15 12:00:00 BC"},
      {ValueForm::TimestampTz, "294276-12-31 23:59:59.999999+00",
       "year outside of range [0,9999]: 294276-12-31 23:59:59.999999+00"},
  };
  for (const auto& c : cases) {
    const Encoded result = encode(c.form, c.text);
    ASSERT_TRUE(result.error) << c.text;
    EXPECT_EQ(*result.error, c.error);
    EXPECT_EQ(result.json, "") << "nothing is written for " << c.text;
  }
}

TEST(ValueForms, FloatsReadBackExactly) {
  for (double value : {0.1, 1.0 / 3, 123456.789, 1e-7, 5e-324, 1.7976931348623157e308, 1e21, 999999999999999900000.0}) {
    const std::string text = formatJsonNumber(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}
