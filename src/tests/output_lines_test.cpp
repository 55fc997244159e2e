// Splitting a helper program's output into lines, chunk by chunk as the reads
// deliver it.

#include "shell/output_lines.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using shell::OutputLineSplitter;
using Lines = std::vector<std::string>;

Lines split(const std::vector<std::string>& chunks) {
  OutputLineSplitter splitter;
  Lines lines;
  auto collect = [&lines](std::string line) { lines.push_back(std::move(line)); };
  for (const auto& chunk : chunks) splitter.feed(chunk, collect);
  splitter.finish(collect);
  return lines;
}

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;  // one per read
  Lines lines;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
  return out << c.name;
}

class Splitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, GivesTheLines) {
  EXPECT_EQ(split(GetParam().chunks), GetParam().lines);
}

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Streams, Splitting,
    ::testing::Values(SplitCase{"LineFeeds", {"one\ntwo\n"}, {"one", "two"}},
                      SplitCase{"CarriageReturns", {"one\rtwo\r"}, {"one", "two"}},
                      SplitCase{"CrLf", {"one\r\ntwo\r\n"}, {"one", "two"}},
                      SplitCase{"CrLfSplitAcrossReads", {"one\r", "\ntwo\r", "\n"}, {"one", "two"}},
                      SplitCase{"LineSplitAcrossReads", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
                      SplitCase{"CrThenMoreDataWithoutLineFeed", {"one\r", "two"}, {"one", "two"}},
                      SplitCase{"NoFinalLineFeed", {"one\ntwo"}, {"one", "two"}},
                      SplitCase{"EmptyLinesKept", {"\n\none\n\n"}, {"", "", "one", ""}},
                      SplitCase{"EmptyCrLfLines", {"\r\n\r\n"}, {"", ""}},
                      SplitCase{"EmptyCrLines", {"a\r\rb\n"}, {"a\r\rb"}}, SplitCase{"EmptyInput", {}, {}},
                      SplitCase{"EmptyReads", {"", "", ""}, {}},
                      // A "\r" with a "\n" after it in the same data stays inside the line.
                      SplitCase{"CrBeforeLineFeedInOneRead", {"10%\r20%\r\n"}, {"10%\r20%"}},
                      SplitCase{"OnlyOneCrRemoved", {"a\r\r\n"}, {"a\r"}},
                      SplitCase{"CrAtEndOfReadThenLineFeedLater", {"one\r", "two\n"}, {"one\rtwo"}},
                      SplitCase{"ProgressOverReads", {"10%\r", "20%\r", "done\n"}, {"10%", "20%\rdone"}},
                      SplitCase{"LoneCrAtTheEnd", {"done\r"}, {"done"}},
                      SplitCase{"LoneCrAfterLastLine", {"one\n\r"}, {"one", ""}},
                      SplitCase{"InvalidUtf8", {"ok \xff\xfe end\n"}, {"ok " + kReplacement + kReplacement + " end"}},
                      SplitCase{"InvalidUtf8InLastLine", {"\xc3"}, {kReplacement}},
                      SplitCase{"NulByte", {std::string("a\0b\n", 4)}, {"a" + kReplacement + "b"}},
                      SplitCase{"CharacterSplitAcrossReads", {"caf\xc3", "\xa9\n"}, {"caf\xc3\xa9"}}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

TEST(Splitting, ByteByByteMatchesOneRead) {
  const std::string text = "first\r\nsecond\n\nthird\r\n\xff\nlast";
  Lines oneRead = split({text});
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(split(bytes), oneRead);
  EXPECT_EQ(oneRead, (Lines{"first", "second", "", "third", kReplacement, "last"}));
}

TEST(Splitting, ReadyForAnotherStreamAfterFinish) {
  OutputLineSplitter splitter;
  Lines lines;
  auto collect = [&lines](std::string line) { lines.push_back(std::move(line)); };
  splitter.feed("one\rtw", collect);
  splitter.finish(collect);
  splitter.feed("three\r", collect);
  splitter.feed("\n", collect);
  splitter.finish(collect);
  EXPECT_EQ(lines, (Lines{"one", "tw", "three"}));
}

TEST(Splitting, OneLineOfManyMegabytesInReads) {
  constexpr std::size_t kLineLength = 48u << 20;
  constexpr std::size_t kRead = 64u << 10;
  std::string text(kLineLength, 'x');
  text[kLineLength / 2] = '\xc3';  // an "é" across the middle
  text[kLineLength / 2 + 1] = '\xa9';
  text += "\r\nend";
  OutputLineSplitter splitter;
  Lines lines;
  auto collect = [&lines](std::string line) { lines.push_back(std::move(line)); };
  for (std::size_t at = 0; at < text.size(); at += kRead)
    splitter.feed(std::string_view(text).substr(at, kRead), collect);
  splitter.finish(collect);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0] == text.substr(0, kLineLength)) << "first line differs; length " << lines[0].size();
  EXPECT_EQ(lines[1], "end");
}

TEST(Splitting, ManyShortLinesInOneRead) {
  constexpr int kLines = 100000;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
  const Lines lines = split({text});
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  }
}

}  // namespace
