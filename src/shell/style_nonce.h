#pragma once

// The page's policy refuses inline styles. The one exception is a <style>
// element that carries the nonce made for that load of the page: the SQL
// editor writes its rules that way. A fresh nonce per load keeps anything
// injected into the page from adding styles of its own.

#include <string>
#include <string_view>

namespace shell {

// The word the page's index.html holds where the nonce goes (the content of
// its style-nonce meta element).
inline constexpr std::string_view kStyleNoncePlaceholder = "corvane-style-nonce";

// The policy, with styles carrying the nonce allowed as well: added to a
// style-src directive, or to a new one with default-src's sources. A policy
// with neither does not restrict styles and is returned as it is.
std::string policyWithStyleNonce(std::string_view policy, std::string_view nonce);

// The page's text with each placeholder replaced by the nonce.
std::string pageWithStyleNonce(std::string page, std::string_view nonce);

}  // namespace shell
