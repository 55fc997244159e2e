#pragma once

// Small strict checks of the worker's JSON output for the fuzz targets: they
// abort on the first fault, which libFuzzer reports with the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz_check {

[[noreturn]] inline void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 200 ? 200 : text.size()), text.data());
  std::abort();
}

inline void require(bool condition, const char* what, std::string_view text) {
  if (!condition) fail(what, text);
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Decodes a JSON string as the writer makes it; fails on anything JSON does
// not allow, on bytes that are not UTF-8 and on a raw U+2028 or U+2029.
inline std::string decodeJsonString(std::string_view t) {
  require(t.size() >= 2 && t.front() == '"' && t.back() == '"', "not a quoted string", t);
  std::string decoded;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(t[i]);
    require(c >= 0x20, "raw control character", t);
    require(c != '"', "raw quote", t);
    if (c == '\\') {
      require(i + 2 < t.size(), "escape at the end", t);
      const char e = t[++i];
      switch (e) {
        case '"': decoded += '"'; break;
        case '\\': decoded += '\\'; break;
        case '/': decoded += '/'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'u': {
          require(i + 4 < t.size(), "short \\u escape", t);
          const unsigned long code = std::strtoul(std::string(t.substr(i + 1, 4)).c_str(), nullptr, 16);
          i += 4;
          if (code < 0x80) {
            decoded += static_cast<char>(code);
          } else {
            require(code == 0x2028 || code == 0x2029, "unexpected \\u escape", t);
            decoded += "\xE2\x80";
            decoded += static_cast<char>(code == 0x2028 ? 0xA8 : 0xA9);
          }
          break;
        }
        default:
          fail("unknown escape", t);
      }
      continue;
    }
    if (c < 0x80) {
      decoded += static_cast<char>(c);
      continue;
    }
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    require(length > 0 && i + length < t.size(), "invalid UTF-8 lead byte", t);
    for (std::size_t k = 1; k < length; ++k) {
      require((static_cast<std::uint8_t>(t[i + k]) & 0xC0) == 0x80, "invalid UTF-8 continuation", t);
    }
    const auto second = static_cast<std::uint8_t>(t[i + 1]);
    require(!(c == 0xE0 && second < 0xA0) && !(c == 0xF0 && second < 0x90), "overlong UTF-8", t);
    require(!(c == 0xED && second >= 0xA0), "UTF-8 surrogate", t);
    require(c <= 0xF4 && !(c == 0xF4 && second >= 0x90), "UTF-8 past U+10FFFF", t);
    require(!(c == 0xE2 && second == 0x80 && (t[i + 2] == '\xA8' || t[i + 2] == '\xA9')), "raw U+2028/U+2029", t);
    decoded.append(t.substr(i, length));
    i += length - 1;
  }
  return decoded;
}

}  // namespace fuzz_check
