// listModels against the stream server's provider families
// (tests/support/stream_server.cpp).

#include <gtest/gtest.h>

#include "sidecar.h"

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class ListModels : public StreamServerSuite {
 protected:
  static Finished list(const Environment& variables) {
    Environment all{{"CMD_TO_RUN", "listModels"}};
    for (const auto& [name, value] : variables) all[name] = value;
    return run(kSidecar, minimalEnvironment(all));
  }
};

}  // namespace

TEST_F(ListModels, RelaysTheListAsTheServerSendsIt) {
  // The documented base URLs work as typed, with or without a trailing slash.
  for (const std::string base : {"/ollama/v1", "/ollama/v1/", "/ollama/v1//"}) {
    SCOPED_TRACE(base);
    const Finished result = list({{"API_BASE_URL", base_ + base}, {"API_KEY", "unused"}});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              "{\"object\":\"list\",\"data\":[{\"id\":\"llama3.2:latest\",\"object\":\"model\",\"created\":1733000000,"
              "\"owned_by\":\"ollama\"}]}\n");
  }
}

TEST_F(ListModels, SendsAGetWithTheKeyToTheModelsPath) {
  const Finished echoed = list({{"ENDPOINT", base_ + "/echo"}, {"API_KEY", "sk-test"}});
  EXPECT_EQ(echoed.exitCode, 0) << echoed.err;
  // ENDPOINT keeps its meaning: "/v1" after the address, as for LM Studio.
  EXPECT_TRUE(echoed.out.starts_with("method: GET\ntarget: /echo/v1/models\n")) << echoed.out;
  EXPECT_THAT(echoed.out, HasSubstr("header: Authorization: Bearer sk-test\n"));
  EXPECT_THAT(echoed.out, HasSubstr("body-length: 0\n"));
}

TEST_F(ListModels, ALongListOnOneLineIsRelayed) {
  // Larger than a streamed answer's line may be.
  const Finished result = list({{"ENDPOINT", base_ + "/long/200000"}, {"API_KEY", "k"}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "first\n" + std::string(200000, 'x') + "\nafter\n");
}

TEST_F(ListModels, AnErrorAnswerIsRelayedThenReported) {
  const Finished wrongKey = list({{"API_BASE_URL", base_ + "/openai/v1"}, {"API_KEY", "sk-wrong-key-123"}});
  EXPECT_THAT(wrongKey.out, HasSubstr("Incorrect API key provided: sk-wro***123."));
  EXPECT_EQ(fatalMessage(wrongKey), "HTTP status 401 from GET \"" + base_ + "/openai/v1/models\"");
  EXPECT_EQ(wrongKey.exitCode, 1);
}

TEST_F(ListModels, FailuresNameTheRequest) {
  const std::string cases[][3] = {
      {"", "k", "ENDPOINT environment variable is not set"},
      {"http://127.0.0.1:1/v1", "k", "GET \"http://127.0.0.1:1/v1/models\": "},
      {base_ + "/ollama/v1", "", "API_KEY environment variable is not set"},
  };
  for (const auto& [base, key, message] : cases) {
    SCOPED_TRACE(base);
    const Finished result = list({{"API_BASE_URL", base}, {"API_KEY", key}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(fatalMessage(result), StartsWith(message));
  }
}
