// The page's style policy with the nonce of one load, and the page stamped with it.

#include "shell/style_nonce.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PolicyCase {
  // Also becomes the test's name through the lambda below, so it must be unique and hold only
  // letters, digits and underscores.
  std::string name;
  std::string policy;
  std::string expected;
};

class StyleNoncePolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(StyleNoncePolicy, AllowsStylesWithTheNonceAndNothingElseNew) {
  EXPECT_EQ(shell::policyWithStyleNonce(GetParam().policy, "abc123"), GetParam().expected);
}

// A style-src overrides default-src for styles, so an added one starts from default-src's sources;
// 'none' is dropped, as it counts only when it stands alone. With neither directive styles are
// unrestricted, and adding a style-src would begin to restrict them.
INSTANTIATE_TEST_SUITE_P(
    Policies, StyleNoncePolicy,
    testing::Values(
        PolicyCase{"TheAppsOwn", "default-src 'self'; connect-src 'self'",
                   "default-src 'self'; connect-src 'self'; style-src 'self' 'nonce-abc123'"},
        PolicyCase{"AStyleSrcOfItsOwnGainsTheNonce", "default-src 'none'; style-src 'self' data:",
                   "default-src 'none'; style-src 'self' data: 'nonce-abc123'"},
        PolicyCase{"NoneAllowsOnlyTheNonce", "default-src 'none'", "default-src 'none'; style-src 'nonce-abc123'"},
        PolicyCase{"SpacesAndEmptyDirectivesTidied", "  default-src  'self' ;; img-src data: ;",
                   "default-src  'self'; img-src data:; style-src 'self' 'nonce-abc123'"},
        PolicyCase{"NoRestrictionOnStylesStaysNone", "connect-src 'self'", "connect-src 'self'"},
        PolicyCase{"EmptyPolicy", "", ""}),
    [](const testing::TestParamInfo<PolicyCase>& policyCase) { return policyCase.param.name; });

TEST(StyleNoncePage, EveryPlaceholderTakesTheNonce) {
  // Two placeholders, so replacing just the first one fails; the nonce's "+", "/" and "=" must
  // arrive unescaped.
  const std::string page =
      "<meta name=\"style-nonce\" content=\"corvane-style-nonce\" />"
      "<style nonce=\"corvane-style-nonce\"></style>";
  EXPECT_EQ(shell::pageWithStyleNonce(page, "Zx9+/Q=="),
            "<meta name=\"style-nonce\" content=\"Zx9+/Q==\" /><style nonce=\"Zx9+/Q==\"></style>");
}

TEST(StyleNoncePage, ANonceContainingThePlaceholderIsNotReplacedAgain) {
  // The nonce contains the placeholder: searching the inserted text again would add a second "!"
  // or never end.
  EXPECT_EQ(shell::pageWithStyleNonce("x corvane-style-nonce y", "corvane-style-nonce!"), "x corvane-style-nonce! y");
  EXPECT_EQ(shell::pageWithStyleNonce("no placeholder", "n"), "no placeholder");
}

}  // namespace
