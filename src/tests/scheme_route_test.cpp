// What a request to the app's own scheme asks for: a file of the page, one part
// of a parked payload, or nothing ("not found").

#include "shell/scheme_route.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace shell {

// Readable failures.
void PrintTo(const RefusedRequest&, std::ostream* out) {
  *out << "refused";
}
void PrintTo(const AssetRequest& asset, std::ostream* out) {
  *out << "asset " << asset.path;
}
void PrintTo(const BlobPartRequest& blob, std::ostream* out) {
  *out << "blob " << blob.id << " part " << blob.part;
}

}  // namespace shell

namespace {

using shell::AppRequest;
using shell::AssetRequest;
using shell::BlobPartRequest;
using shell::RefusedRequest;

struct RouteCase {
  std::string name;
  std::string uri;
  std::string path;
  AppRequest expected;
};

std::ostream& operator<<(std::ostream& out, const RouteCase& c) {
  return out << c.name;
}

// The address WebKit gives for a path at the app's origin.
RouteCase atApp(std::string name, std::string path, AppRequest expected) {
  std::string uri = "corvane://app" + (path.empty() ? std::string("/") : path);
  return {std::move(name), std::move(uri), std::move(path), std::move(expected)};
}

const std::string kLargestPart = std::to_string(std::numeric_limits<std::size_t>::max());

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, AsksForWhatTheAddressNames) {
  EXPECT_EQ(shell::routeAppRequest(GetParam().uri, GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Assets, Routing,
    ::testing::Values(atApp("empty path is the start page", "", AssetRequest{"/index.html"}),
                      atApp("root is the start page", "/", AssetRequest{"/index.html"}),
                      atApp("start page", "/index.html", AssetRequest{"/index.html"}),
                      atApp("nested file", "/assets/index-4f2a.js", AssetRequest{"/assets/index-4f2a.js"}),
                      atApp("unknown file is still looked up", "/missing.txt", AssetRequest{"/missing.txt"}),
                      atApp("blob folder without its slash", "/.blob", AssetRequest{"/.blob"}),
                      atApp("look-alike of the blob folder", "/.blobs/1-42/0", AssetRequest{"/.blobs/1-42/0"}),
                      atApp("blob folder further down", "/x/.blob/1-42/0", AssetRequest{"/x/.blob/1-42/0"}),
                      atApp("doubled leading slash", "//.blob/1-42/0", AssetRequest{"//.blob/1-42/0"})));

INSTANTIATE_TEST_SUITE_P(
    BlobParts, Routing,
    ::testing::Values(atApp("first part", "/.blob/1-42/0", BlobPartRequest{"1-42", 0}),
                      atApp("later part", "/.blob/1-42/7", BlobPartRequest{"1-42", 7}),
                      atApp("leading zeros", "/.blob/1-42/007", BlobPartRequest{"1-42", 7}),
                      atApp("any id text", "/.blob/abc.def/1", BlobPartRequest{"abc.def", 1}),
                      // Whether the blob has that part is the store's answer.
                      atApp("largest part number", "/.blob/1-42/" + kLargestPart,
                            BlobPartRequest{"1-42", std::numeric_limits<std::size_t>::max()})));

INSTANTIATE_TEST_SUITE_P(
    Refusals, Routing,
    ::testing::Values(atApp("no id", "/.blob/", RefusedRequest{}),
                      atApp("no part", "/.blob/1-42", RefusedRequest{}),
                      atApp("empty part", "/.blob/1-42/", RefusedRequest{}),
                      atApp("empty id", "/.blob//0", RefusedRequest{}),
                      atApp("non-numeric part", "/.blob/1-42/x", RefusedRequest{}),
                      atApp("negative part", "/.blob/1-42/-1", RefusedRequest{}),
                      atApp("signed part", "/.blob/1-42/+1", RefusedRequest{}),
                      atApp("hexadecimal part", "/.blob/1-42/0x1", RefusedRequest{}),
                      atApp("fractional part", "/.blob/1-42/1.5", RefusedRequest{}),
                      atApp("space before the part", "/.blob/1-42/ 1", RefusedRequest{}),
                      atApp("digits then text", "/.blob/1-42/1x", RefusedRequest{}),
                      atApp("part beyond the largest number", "/.blob/1-42/" + kLargestPart + "0", RefusedRequest{}),
                      atApp("trailing slash", "/.blob/1-42/0/", RefusedRequest{}),
                      atApp("doubled slash before the part", "/.blob/1-42//0", RefusedRequest{}),
                      atApp("id with a slash", "/.blob/1/42/0", RefusedRequest{}),
                      RouteCase{"another scheme", "https://app/index.html", "/index.html", RefusedRequest{}},
                      RouteCase{"another host", "corvane://other/index.html", "/index.html", RefusedRequest{}},
                      RouteCase{"a host starting like the app's", "corvane://application/index.html",
                                "/index.html", RefusedRequest{}},
                      RouteCase{"blob part at another host", "corvane://other/.blob/1-42/0", "/.blob/1-42/0",
                                RefusedRequest{}}));

}  // namespace
