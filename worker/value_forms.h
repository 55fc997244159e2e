#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output.h"

// PostgreSQL type ids whose values get a JSON form of their own.
namespace pg_type {
constexpr unsigned kBool = 16, kBytea = 17, kChar = 18, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700,
                   kFloat8 = 701, kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184,
                   kTimeTz = 1266;
}

enum class ValueForm { Boolean, Integer, Float, Text, Bytes, Date, Timestamp, TimestampTz, Time, TimeTz, ServerText };

ValueForm valueFormFor(unsigned typeId);

// Appends the JSON form of one non-NULL value, given as the server's text
// output (DateStyle ISO). Returns the encoder's error text, appending nothing,
// when the value has no JSON form: NaN or an infinity of a float, or a date
// whose year (1 BC counting as year 0) lies outside 0 to 9999.
std::optional<std::string> appendJsonValue(OutputBuffer& out, ValueForm form, std::string_view text);

// Shortest text that reads back to the same double, in exponent form only
// below 1e-6 or from 1e21 on (e-7, not e-07). Finite values only.
std::string formatJsonNumber(double value);

// The bytes of a bytea value in the server's hex ("\x6869") or escape
// ("hi\377") output format.
std::string decodeBytea(std::string_view text);
