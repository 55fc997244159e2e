#include "shell/style_nonce.h"

#include "shell/plain_text.h"

#include <vector>

namespace shell {
namespace {

std::string_view directiveName(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(" \t"));
}

std::string_view directiveSources(std::string_view directive) {
  const auto space = directive.find_first_of(" \t");
  return space == std::string_view::npos ? std::string_view{} : trimmed(directive.substr(space));
}

std::vector<std::string_view> directivesOf(std::string_view policy) {
  std::vector<std::string_view> directives;
  while (!policy.empty()) {
    const auto semicolon = policy.find(';');
    std::string_view directive = trimmed(policy.substr(0, semicolon));
    if (!directive.empty()) directives.push_back(directive);
    if (semicolon == std::string_view::npos) break;
    policy.remove_prefix(semicolon + 1);
  }
  return directives;
}

// 'none' allows nothing and may not stand beside a source.
std::string withSource(std::string_view sources, const std::string& source) {
  if (sources.empty() || sources == "'none'") return source;
  return std::string(sources) + " " + source;
}

}  // namespace

std::string policyWithStyleNonce(std::string_view policy, std::string_view nonce) {
  const std::string nonceSource = "'nonce-" + std::string(nonce) + "'";
  std::vector<std::string_view> directives = directivesOf(policy);
  std::string styleSources;
  bool hasStyleSrc = false;
  std::string_view defaultSources;
  bool hasDefaultSrc = false;
  for (std::string_view directive : directives) {
    if (directiveName(directive) == "style-src") hasStyleSrc = true;
    if (directiveName(directive) == "default-src") {
      hasDefaultSrc = true;
      defaultSources = directiveSources(directive);
    }
  }
  if (!hasStyleSrc && !hasDefaultSrc) return std::string(policy);

  std::string result;
  const auto append = [&](std::string_view text) {
    if (!result.empty()) result += "; ";
    result += text;
  };
  for (std::string_view directive : directives) {
    if (directiveName(directive) == "style-src") {
      append("style-src " + withSource(directiveSources(directive), nonceSource));
    } else {
      append(directive);
    }
  }
  if (!hasStyleSrc) append("style-src " + withSource(defaultSources, nonceSource));
  return result;
}

std::string pageWithStyleNonce(std::string page, std::string_view nonce) {
  for (auto at = page.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = page.find(kStyleNoncePlaceholder, at + nonce.size())) {
    page.replace(at, kStyleNoncePlaceholder.size(), nonce);
  }
  return page;
}

}  // namespace shell
