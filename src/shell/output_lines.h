#pragma once

// Splits a helper program's output stream into lines as it arrives.
//
// A "\n" ends a line (one "\r" before it is dropped, so "\r\n" is one line
// end). A "\r" ends a line when no "\n" follows in the data read so far; when
// it is the last byte read, the next read decides. Lines are passed out as
// valid UTF-8, bad bytes replaced with U+FFFD.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

class OutputLineSplitter {
 public:
  using LineHandler = std::function<void(std::string)>;

  void feed(std::string_view chunk, const LineHandler& onLine);
  // The end of the stream: what is left is the last line. Ready for a new stream afterwards.
  void finish(const LineHandler& onLine);

 private:
  void emit(std::size_t begin, std::size_t end, const LineHandler& onLine) const;

  std::string pending_;
  // Offsets into pending_ up to which there is known to be no "\n" / "\r".
  std::size_t searchedForLineFeed_ = 0;
  std::size_t searchedForCarriageReturn_ = 0;
};

}  // namespace shell
