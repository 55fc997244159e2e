#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where something sits in a SQL text, as PostgreSQL counts: `offset` is the
// 1-based character position (the server's "position"), `line` and `column`
// are 1-based, columns in characters.
struct TextPosition {
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Why a read-only run will not run a text: the first statement it may not
// run, or, when the parser cannot read the text, the parser's error (then
// `statement` is 0 and `kind` empty).
struct Refusal {
  std::size_t statement = 0;  // 1-based index among the text's statements
  TextPosition position;      // the statement's first token, or where the parser stopped
  std::string kind;           // what was refused, in the server's words: "INSERT", "SELECT FOR UPDATE"
  std::string reason;         // why, in a few words; the parser's message for unreadable text

  // The run's error text: what, why, where, and how to allow changes.
  std::string message() const;
};

// The first reason a read-only run may not run `sql`; nothing when it may.
// The text is read with PostgreSQL's own parser (libpg_query, with standard
// conforming strings on) up to its first NUL byte, as libpq would send it.
std::optional<Refusal> readOnlyRefusal(std::string_view sql);

// Whether every statement of `sql` may run inside a transaction block the
// worker opens around the text, and none opens or ends a transaction of its
// own. Text the parser cannot read does not fit.
bool fitsInOneTransaction(std::string_view sql);

// The position of byte `byteOffset` of `text`, which is UTF-8.
TextPosition positionOfByte(std::string_view text, std::size_t byteOffset);
