// The line splitter: a stream cut into arbitrary pieces gives the same lines
// as the whole stream split at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_check.h"
#include "line_splitter.h"

namespace {

// The rules on the whole stream: lines end at line feeds, one carriage return
// before a line feed or at the very end goes, and a line of more than the
// limit ends the stream with the lines before it.
struct Expected {
  std::string out;
  bool ok = true;
};

Expected splitWhole(std::string_view stream) {
  Expected expected;
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    if (line.size() > LineSplitter::kMaxLineBytes) {
      expected.ok = false;
      return expected;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.out.append(line);
    expected.out += '\n';
    if (end == std::string_view::npos) break;
    stream.remove_prefix(end + 1);
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes (1 to 256 bytes, varying); empty pieces come in between.
  std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  LineSplitter splitter;
  OutputBuffer out;
  bool ok = true;
  for (std::size_t at = 0; at < stream.size() && ok; at += step, step = step % 7 + 1 + step / 2) {
    ok = splitter.feed(std::string_view(), out) && splitter.feed(stream.substr(at, step), out);
  }
  if (ok) splitter.finish(out);
  const Expected expected = splitWhole(stream);
  fuzz_check::require(ok == expected.ok, "the overlong line was judged differently", stream);
  fuzz_check::require(out.view() == expected.out, "the pieces gave other lines than the whole", stream);
  return 0;
}
