// The value forms: whatever text the server sends for a type, the worker
// writes one valid JSON value or reports that the value has none.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_check.h"
#include "value_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr int kForms = static_cast<int>(ValueForm::ServerText) + 1;
  const auto form = static_cast<ValueForm>(data[0] % kForms);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  OutputBuffer out;
  const auto error = appendJsonValue(out, form, text);
  const std::string_view json = out.view();
  if (error) {
    fuzz_check::require(json.empty(), "an error after writing", json);
    return 0;
  }
  switch (form) {
    case ValueForm::Boolean:
      fuzz_check::require(json == "true" || json == "false", "not a boolean", json);
      break;
    case ValueForm::Integer:
    case ValueForm::Float:
      // A number, or the server's text as a string when it is no number this worker knows.
      if (json.empty() || json.front() != '"') {
        fuzz_check::require(fuzz_check::isJsonNumber(json), "not a JSON number", json);
      } else {
        fuzz_check::decodeJsonString(json);
      }
      break;
    default:
      fuzz_check::decodeJsonString(json);
  }
  return 0;
}
