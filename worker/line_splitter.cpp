#include "line_splitter.h"

#include <cstring>

void LineSplitter::appendLine(std::string_view line, OutputBuffer& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  out.append(line);
  out.push('\n');
}

bool LineSplitter::feed(std::string_view chunk, OutputBuffer& out) {
  // An empty piece may have no data pointer, which memchr does not allow.
  if (chunk.empty()) return true;
  if (feedPlain(chunk, out)) return true;
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      if (pending_.size() + chunk.size() > maxLineBytes_) return false;
      pending_.append(chunk);
      return true;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    if (pending_.size() + end > maxLineBytes_) return false;
    if (pending_.empty()) {
      appendLine(chunk.substr(0, end), out);
    } else {
      pending_.append(chunk.data(), end);
      appendLine(pending_, out);
      pending_.clear();
    }
    chunk.remove_prefix(end + 1);
  }
  return true;
}

// The common case of a streamed answer: a piece without carriage returns that
// is too short to hold an over-long line passes in one copy, without walking
// its lines one by one.
bool LineSplitter::feedPlain(std::string_view chunk, OutputBuffer& out) {
  if (pending_.size() + chunk.size() > maxLineBytes_) return false;
  if (!pending_.empty() && pending_.back() == '\r') return false;
  if (std::memchr(chunk.data(), '\r', chunk.size()) != nullptr) return false;
  const void* lastLineFeed = ::memrchr(chunk.data(), '\n', chunk.size());
  if (lastLineFeed == nullptr) {
    pending_.append(chunk);
    return true;
  }
  const auto complete = static_cast<std::size_t>(static_cast<const char*>(lastLineFeed) - chunk.data()) + 1;
  out.append(pending_);
  out.append(chunk.data(), complete);
  pending_.assign(chunk.substr(complete));
  return true;
}

void LineSplitter::finish(OutputBuffer& out) {
  if (pending_.empty()) return;
  appendLine(pending_, out);
  pending_.clear();
}

std::string LineSplitter::overlongLineError() const {
  return "line longer than " + std::to_string(maxLineBytes_) + " bytes";
}
