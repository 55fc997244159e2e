#include "json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string encoded(std::string_view text) {
  OutputBuffer out;
  appendJsonString(out, text);
  return std::string(out.view());
}
}  // namespace

TEST(JsonString, EscapesAndUtf8Repair) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and back\\slash", R"("quote \" and back\\slash")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\b\f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte that starts no valid sequence becomes U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong slash
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.input), c.expected) << c.input;
}

TEST(OutputBuffer, GrowsAcrossManyAppends) {
  OutputBuffer out;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    out.append(piece);
    expected += piece;
  }
  EXPECT_EQ(out.view(), expected);
}
