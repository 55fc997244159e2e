#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "output.h"

// Cuts a byte stream that arrives in arbitrary pieces into lines at each line
// feed. A carriage return right before the line feed, or at the very end of
// the stream, is dropped; every other byte passes unchanged. Each complete
// line is appended to the output followed by a single line feed.
class LineSplitter {
 public:
  // A streamed answer's line may hold at most this many bytes before its line
  // feed, so that the line and its line feed fit in 64 KiB.
  static constexpr std::size_t kMaxLineBytes = 65535;

  // A whole document on one line (a model list) may be longer.
  explicit LineSplitter(std::size_t maxLineBytes = kMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Appends the lines that `chunk` completes. Returns false as soon as a line
  // grows past the limit; the lines completed before it have been appended.
  bool feed(std::string_view chunk, OutputBuffer& out);

  // The stream ended: appends a last line that had no line feed.
  void finish(OutputBuffer& out);

  std::string overlongLineError() const;

 private:
  static void appendLine(std::string_view line, OutputBuffer& out);
  bool feedPlain(std::string_view chunk, OutputBuffer& out);

  std::size_t maxLineBytes_;
  std::string pending_;  // the start of a line whose line feed has not arrived yet
};
