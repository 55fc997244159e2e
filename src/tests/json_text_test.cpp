#include "shell/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace shell {
namespace {

TEST(JsonText, EscapesWhatJsonNeedsAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"é – 😀 \x7f", "\"é – 😀 \x7f\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out = "prefix:";
    appendJsonString(out, text);
    EXPECT_EQ(out, "prefix:" + expected);
    EXPECT_EQ(nlohmann::json::parse(out.substr(7)).get<std::string>(), text);
  }
}

}  // namespace
}  // namespace shell

TEST(JsonText, NestingIsCountedOutsideStrings) {
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {"{}", true},
      {"[1,2,{\"a\":[3]}]", true},
      {std::string(3, '[') + std::string(3, ']'), true},
      {std::string(4, '[') + std::string(4, ']'), false},
      {"[[[" + std::string(100, ']'), true},
      {"{\"s\":\"[[[[[[\"}", true},
      {"{\"s\":\"\\\"[[[[\"}", true},
      {"{\"s\":\"\\\\\",\"t\":[[[[1]]]]}", false},
      {"[{\"a\":{\"b\":[]}}]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::jsonNestingWithin(c.text, 3), c.within) << c.text;
}
