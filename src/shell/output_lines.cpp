#include "shell/output_lines.h"

#include <algorithm>

#include "platform/text.h"

namespace shell {

void OutputLineSplitter::feed(std::string_view chunk, const LineHandler& onLine) {
  pending_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    // Searches resume where the last one stopped: a long line arriving in many
    // reads is scanned once.
    std::size_t lineFeed = pending_.find('\n', std::max(start, searchedForLineFeed_));
    if (lineFeed != std::string::npos) {
      std::size_t end = lineFeed;
      if (end > start && pending_[end - 1] == '\r') --end;
      emit(start, end, onLine);
      start = lineFeed + 1;
      continue;
    }
    searchedForLineFeed_ = pending_.size();
    std::size_t carriageReturn = pending_.find('\r', std::max(start, searchedForCarriageReturn_));
    if (carriageReturn == std::string::npos) {
      searchedForCarriageReturn_ = pending_.size();
      break;
    }
    if (carriageReturn + 1 == pending_.size()) {
      // Perhaps the first half of "\r\n": the next read decides.
      searchedForCarriageReturn_ = carriageReturn;
      break;
    }
    emit(start, carriageReturn, onLine);
    start = carriageReturn + 1;
  }
  if (start == 0) return;
  pending_.erase(0, start);
  searchedForLineFeed_ = std::max(searchedForLineFeed_, start) - start;
  searchedForCarriageReturn_ = std::max(searchedForCarriageReturn_, start) - start;
}

void OutputLineSplitter::finish(const LineHandler& onLine) {
  if (!pending_.empty()) {
    std::size_t end = pending_.size();
    if (pending_[end - 1] == '\r') --end;
    emit(0, end, onLine);
  }
  pending_.clear();
  searchedForLineFeed_ = 0;
  searchedForCarriageReturn_ = 0;
}

void OutputLineSplitter::emit(std::size_t begin, std::size_t end, const LineHandler& onLine) const {
  onLine(platform::validUtf8(std::string_view(pending_).substr(begin, end - begin)));
}

}  // namespace shell
