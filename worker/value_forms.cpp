#include "value_forms.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "json_writer.h"

ValueForm valueFormFor(unsigned typeId) {
  using namespace pg_type;
  switch (typeId) {
    case kBool:
      return ValueForm::Boolean;
    case kInt2:
    case kInt4:
    case kInt8:
      return ValueForm::Integer;
    case kFloat4:
    case kFloat8:
      return ValueForm::Float;
    case kText:
    case kVarchar:
    case kChar:
      return ValueForm::Text;
    case kBytea:
      return ValueForm::Bytes;
    case kDate:
      return ValueForm::Date;
    case kTimestamp:
      return ValueForm::Timestamp;
    case kTimestampTz:
      return ValueForm::TimestampTz;
    case kTime:
      return ValueForm::Time;
    case kTimeTz:
      return ValueForm::TimeTz;
    default:
      return ValueForm::ServerText;
  }
}

std::string formatJsonNumber(double value) {
  char digits[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(digits, result.ptr);
  // to_chars writes at least two exponent digits; one suffices ("1e-7").
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

std::string decodeBytea(std::string_view text) {
  std::string bytes;
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.starts_with("\\x")) {
    bytes.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
  }
  bytes.reserve(text.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else if (i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      bytes.push_back(static_cast<char>((text[i + 1] - '0') << 6 | (text[i + 2] - '0') << 3 | (text[i + 3] - '0')));
      i += 3;
    } else {
      bytes.push_back('\\');
    }
  }
  return bytes;
}

namespace {

// A date and time of day as the server writes it in ISO style, with the
// offset of the types that carry one.
struct WallClock {
  long long year = 0;  // astronomical: 1 BC is 0
  unsigned month = 1, day = 1;
  long long secondOfDay = 0;  // 24:00:00 is 86400
  std::string_view fraction;  // digits after the point, as sent
  std::optional<int> offsetSeconds;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool number(long long& value, std::size_t minDigits, std::size_t maxDigits) {
    std::size_t count = 0;
    while (count < rest_.size() && count < maxDigits && rest_[count] >= '0' && rest_[count] <= '9') ++count;
    if (count < minDigits) return false;
    std::from_chars(rest_.data(), rest_.data() + count, value);
    rest_.remove_prefix(count);
    return true;
  }
  bool twoDigits(long long& value) { return number(value, 2, 2); }
  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  std::string_view digits() {
    std::size_t count = 0;
    while (count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') ++count;
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool readDate(Reader& in, WallClock& clock) {
  long long month = 0, day = 0;
  if (!in.number(clock.year, 4, 9) || !in.literal('-') || !in.twoDigits(month) || !in.literal('-') ||
      !in.twoDigits(day)) {
    return false;
  }
  clock.month = static_cast<unsigned>(month);
  clock.day = static_cast<unsigned>(day);
  return true;
}

bool readTime(Reader& in, WallClock& clock) {
  long long hour = 0, minute = 0, second = 0;
  if (!in.twoDigits(hour) || !in.literal(':') || !in.twoDigits(minute) || !in.literal(':') || !in.twoDigits(second)) {
    return false;
  }
  clock.secondOfDay = hour * 3600 + minute * 60 + second;
  if (in.literal('.')) clock.fraction = in.digits();
  return true;
}

bool readOffset(Reader& in, WallClock& clock) {
  int sign = 0;
  if (in.literal('+'))
    sign = 1;
  else if (in.literal('-'))
    sign = -1;
  else
    return false;
  long long hours = 0, minutes = 0, seconds = 0;
  if (!in.twoDigits(hours)) return false;
  if (in.literal(':') && !in.twoDigits(minutes)) return false;
  if (in.literal(':') && !in.twoDigits(seconds)) return false;
  clock.offsetSeconds = sign * static_cast<int>(hours * 3600 + minutes * 60 + seconds);
  return true;
}

bool readEra(Reader& in, WallClock& clock) {
  if (in.literal(" BC")) clock.year = 1 - clock.year;
  return in.done();
}

std::optional<WallClock> parseWallClock(ValueForm form, std::string_view text) {
  Reader in(text);
  WallClock clock;
  bool ok = true;
  switch (form) {
    case ValueForm::Date:
      ok = readDate(in, clock) && readEra(in, clock);
      break;
    case ValueForm::Timestamp:
      ok = readDate(in, clock) && in.literal(' ') && readTime(in, clock) && readEra(in, clock);
      break;
    case ValueForm::TimestampTz:
      ok = readDate(in, clock) && in.literal(' ') && readTime(in, clock) && readOffset(in, clock) && readEra(in, clock);
      break;
    case ValueForm::Time:
      ok = readTime(in, clock) && in.done();
      break;
    case ValueForm::TimeTz:
      ok = readTime(in, clock) && readOffset(in, clock) && in.done();
      break;
    default:
      ok = false;
  }
  if (!ok) return std::nullopt;
  return clock;
}

// RFC 3339 offsets have whole minutes. An offset with seconds (local mean
// time of old dates) is cut to minutes and the clock moved by the cut seconds,
// so that the instant stays exactly the same.
void dropOffsetSeconds(WallClock& clock) {
  if (!clock.offsetSeconds) return;
  const int leftover = *clock.offsetSeconds % 60;
  *clock.offsetSeconds -= leftover;
  clock.secondOfDay -= leftover;
}

std::optional<std::string> appendRfc3339(OutputBuffer& out, WallClock clock, std::string_view original) {
  using namespace std::chrono;
  const auto outOfRange = [&] { return "year outside of range [0,9999]: " + std::string(original); };
  // Reject early what std::chrono::year cannot even hold; the clock moves a day at most.
  if (clock.year < -1 || clock.year > 10000) return outOfRange();
  dropOffsetSeconds(clock);
  const long long dayShift =
      clock.secondOfDay >= 0 ? clock.secondOfDay / 86400 : -((86399 - clock.secondOfDay) / 86400);
  const long long second = clock.secondOfDay - dayShift * 86400;
  const year_month_day date{sys_days{year{static_cast<int>(clock.year)} / month{clock.month} / day{clock.day}} +
                            days{dayShift}};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return outOfRange();

  char text[64];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y, static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), second / 3600, second / 60 % 60, second % 60);
  out.push('"');
  out.append(text, static_cast<std::size_t>(length));
  std::string_view fraction = clock.fraction.substr(0, 9);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (!fraction.empty()) {
    out.push('.');
    out.append(fraction);
  }
  const int offset = clock.offsetSeconds.value_or(0);
  if (offset == 0) {
    out.push('Z');
  } else {
    const int magnitude = offset < 0 ? -offset : offset;
    length =
        std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    out.append(text, static_cast<std::size_t>(length));
  }
  out.push('"');
  return std::nullopt;
}

std::optional<std::string> appendDateTime(OutputBuffer& out, ValueForm form, std::string_view text) {
  if (text == "infinity" || text == "-infinity") {
    appendJsonString(out, text);
    return std::nullopt;
  }
  const std::optional<WallClock> clock = parseWallClock(form, text);
  if (!clock) {
    // Not a form this worker knows: keep the server's text rather than guess.
    appendJsonString(out, text);
    return std::nullopt;
  }
  return appendRfc3339(out, *clock, text);
}

std::optional<std::string> appendFloat(OutputBuffer& out, std::string_view text) {
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    appendJsonString(out, text);  // not a number form this worker knows
    return std::nullopt;
  }
  if (std::isnan(value)) return "unsupported value: NaN";
  if (std::isinf(value)) return value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
  out.append(formatJsonNumber(value));
  return std::nullopt;
}

void appendInteger(OutputBuffer& out, std::string_view text) {
  std::int64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size()) {
    // Written from the value: digits such as "00" or "-0" are not JSON numbers as they stand.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(written.ptr - digits));
  } else {
    appendJsonString(out, text);
  }
}

}  // namespace

std::optional<std::string> appendJsonValue(OutputBuffer& out, ValueForm form, std::string_view text) {
  switch (form) {
    case ValueForm::Boolean:
      out.append(text.starts_with('t') ? std::string_view("true") : std::string_view("false"));
      return std::nullopt;
    case ValueForm::Integer:
      appendInteger(out, text);
      return std::nullopt;
    case ValueForm::Float:
      return appendFloat(out, text);
    case ValueForm::Bytes:
      appendJsonString(out, decodeBytea(text));
      return std::nullopt;
    case ValueForm::Date:
    case ValueForm::Timestamp:
    case ValueForm::TimestampTz:
    case ValueForm::Time:
    case ValueForm::TimeTz:
      return appendDateTime(out, form, text);
    case ValueForm::Text:
    case ValueForm::ServerText:
      appendJsonString(out, text);
      return std::nullopt;
  }
  return std::nullopt;
}
