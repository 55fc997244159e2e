#include "line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Split {
  std::string out;
  bool ok = true;
};

Split split(const std::vector<std::string>& pieces) {
  LineSplitter splitter;
  OutputBuffer out;
  Split result;
  for (const auto& piece : pieces) {
    if (!splitter.feed(piece, out)) {
      result.ok = false;
      break;
    }
  }
  if (result.ok) splitter.finish(out);
  result.out = std::string(out.view());
  return result;
}

}  // namespace

TEST(LineSplitter, LineEnds) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {{""}, ""},
      {{"a\nb\n"}, "a\nb\n"},
      {{"data: x\r\n\r\ndata: y\r\n"}, "data: x\n\ndata: y\n"},
      {{"data: x\r", "\n\r", "\n"}, "data: x\n\n"},  // CR and LF in different pieces
      {{"no final"}, "no final\n"},
      {{"last\r"}, "last\n"},
      {{"\r"}, "\n"},
      {{"a\rb\n"}, "a\rb\n"},  // a lone CR inside a line stays
      {{"a\r\r\n"}, "a\r\n"},  // only one CR before the line feed goes
      {{"sp", "lit ", "across\npieces"}, "split across\npieces\n"},
      {{"\n\n"}, "\n\n"},
      {{"a\nb", "c\r\nd\n", "e"}, "a\nbc\nd\ne\n"},  // pieces with and without carriage returns
  };
  for (const auto& c : cases) {
    const Split result = split(c.pieces);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, c.expected);
  }
}

TEST(LineSplitter, LineLimit) {
  const std::string longest(LineSplitter::kMaxLineBytes, 'x');
  EXPECT_EQ(split({longest + "\nnext\n"}).out, longest + "\nnext\n");
  EXPECT_EQ(split({longest.substr(0, 100), longest.substr(100) + "\n"}).out, longest + "\n");
  EXPECT_EQ(split({longest}).out, longest + "\n");

  // One byte more fails, whether it arrives whole or in pieces, after the earlier lines were given.
  const Split whole = split({"before\n" + longest + "x\n"});
  EXPECT_FALSE(whole.ok);
  EXPECT_EQ(whole.out, "before\n");
  const Split pieces = split({"before\n" + longest.substr(0, 10), longest.substr(10), "x"});
  EXPECT_FALSE(pieces.ok);
  EXPECT_EQ(pieces.out, "before\n");
  // The carriage return counts: the line and its line feed must fit in 64 KiB.
  EXPECT_FALSE(split({longest + "\r\n"}).ok);
}
