#include "result_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace pg_type;

// A result fed to a document: columns (none: no result set), then rows of
// cells, then the end.
struct Fed {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<Cell>> rows;
  ResultEnd end;
};

struct Written {
  std::string text;
  std::vector<std::string> writes;
  std::optional<std::string> encodingError;
};

template <typename Document, typename... Options>
Written feed(const Fed& fed, Options... options) {
  Written written;
  Document document(
      [&](std::string_view bytes) {
        written.text += bytes;
        written.writes.emplace_back(bytes);
      },
      options...);
  if (!fed.columns.empty()) document.describe(fed.columns);
  for (const auto& row : fed.rows) document.appendRow(row);
  written.encodingError = document.finish(fed.end);
  return written;
}

ResultEnd commandEnd(std::string tag) {
  ResultEnd end;
  end.command = std::move(tag);
  return end;
}

LineDocument::Batching batching(std::size_t firstRows, std::size_t firstBytes, std::size_t largestBytes,
                                std::chrono::milliseconds maxAge) {
  LineDocument::Batching batching;
  batching.firstBatchRows = firstRows;
  batching.firstBatchBytes = firstBytes;
  batching.largestBatchBytes = largestBytes;
  batching.maxBatchAge = maxAge;
  return batching;
}

const std::vector<ResultColumn> kNameAndName = {{"name", kText}, {"name", kText}};

}  // namespace

TEST(LineDocument, Lines) {
  struct Case {
    const char* name;
    Fed fed;
    std::string lines;
  } cases[] = {
      {"duplicate names keep their own values and places",
       {kNameAndName, {{"Ada", "Bach"}}, {}},
       "{\"columns\":[\"name\",\"name\"],\"bigints\":[],\"types\":[25,25]}\n{\"count\":1,\"values\":[[\"Ada\"],[\"Bach\"]]}\n"
       "{\"error\":null,\"cut\":false,\"command\":null}\n"},
      {"NULLs, and bigints as digit strings listed by column",
       {{{"id", kInt8}, {"note", kText}, {"n", kInt4}, {"big", kInt8}},
        {{"9007199254740993", std::nullopt, "7", std::nullopt}, {"-1", "x", std::nullopt, "9223372036854775807"}},
        {}},
       "{\"columns\":[\"id\",\"note\",\"n\",\"big\"],\"bigints\":[0,3],\"types\":[20,25,23,20]}\n"
       "{\"count\":2,\"values\":[[\"9007199254740993\",\"-1\"],[null,\"x\"],[7,null],[null,\"9223372036854775807\"]]}\n"
       "{\"error\":null,\"cut\":false,\"command\":null}\n"},
      {"every value form; bytes and what JSON cannot hold come as the server's text",
       {{{"b", kBool}, {"f", kFloat8}, {"nan", kFloat8}, {"inf", kFloat4}, {"d", kDate}, {"far", kDate},
         {"ts", kTimestampTz}, {"t", kTime}, {"bytes", kBytea}, {"num", 1700}, {"md5", kText}},
        {{"t", "1.5", "NaN", "-Infinity", "2024-02-29", "10000-01-01", "2024-01-02 03:04:05.5+01", "24:00:00",
          "\\x6869", "1.50", "0cc175b9c0f1b6a831c399e269772661"}},
        {}},
       "{\"columns\":[\"b\",\"f\",\"nan\",\"inf\",\"d\",\"far\",\"ts\",\"t\",\"bytes\",\"num\",\"md5\"],\"bigints\":[],\"types\":[16,701,701,700,1082,1082,1184,1083,17,1700,25]}\n"
       "{\"count\":1,\"values\":[[true],[1.5],[\"NaN\"],[\"-Infinity\"],[\"2024-02-29T00:00:00Z\"],[\"10000-01-01\"],"
       "[\"2024-01-02T03:04:05.5+01:00\"],[\"0000-01-02T00:00:00Z\"],[\"\\\\x6869\"],[\"1.50\"],[\"0cc175b9c0f1b6a831c399e269772661\"]]}\n"
       "{\"error\":null,\"cut\":false,\"command\":null}\n"},
      {"an error after rows voids them",
       {{{"a", kInt4}}, {{"1"}, {"2"}}, ResultEnd::failed("ERROR: division by zero")},
       "{\"columns\":[\"a\"],\"bigints\":[],\"types\":[23]}\n{\"error\":\"ERROR: division by zero\",\"cut\":false,\"command\":null}\n"},
      {"an error before any column is the last line alone",
       {{}, {}, ResultEnd::failed("connection refused")},
       "{\"error\":\"connection refused\",\"cut\":false,\"command\":null}\n"},
      {"a text without rows gives its command tag",
       {{}, {}, commandEnd("UPDATE 3")},
       "{\"error\":null,\"cut\":false,\"command\":\"UPDATE 3\"}\n"},
      {"a result cut at a limit says so",
       {{{"a", kInt4}}, {{"1"}}, ResultEnd::cutShort()},
       "{\"columns\":[\"a\"],\"bigints\":[],\"types\":[23]}\n{\"count\":1,\"values\":[[1]]}\n{\"error\":null,\"cut\":true,\"command\":null}\n"},
      {"columns and no rows",
       {{{"a", kInt4}}, {}, {}},
       "{\"columns\":[\"a\"],\"bigints\":[],\"types\":[23]}\n{\"error\":null,\"cut\":false,\"command\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written written = feed<LineDocument>(c.fed);
    EXPECT_EQ(written.text, c.lines);
    EXPECT_EQ(written.encodingError, std::nullopt);
  }
}

TEST(LineDocument, FirstBatchAtAScreenfulThenGrowingBatches) {
  Fed fed{{{"n", kInt4}}, {}, {}};
  for (int i = 0; i < 40; ++i) fed.rows.push_back({"123456789"});  // 9 bytes, and a comma before each but the first
  const Written written = feed<LineDocument>(fed, batching(3, 50, 120, std::chrono::hours(1)));
  std::vector<std::size_t> rowsPerBatch;
  for (const auto& line : written.writes) {
    if (!line.starts_with("{\"count\":")) continue;
    rowsPerBatch.push_back(std::stoul(line.substr(9)));
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), rowsPerBatch.back()) << "a comma per value and one before the values";
  }
  // 3 rows, then batches that reach 50, 100 and then (the cap) 120 bytes; the rest at the end.
  EXPECT_EQ(rowsPerBatch, (std::vector<std::size_t>{3, 6, 11, 13, 7}));
  EXPECT_EQ(written.writes.back(), "{\"error\":null,\"cut\":false,\"command\":null}\n");
}

TEST(LineDocument, ABatchWaitingTooLongGoesOutWithTheNextRow) {
  Fed fed{{{"n", kInt4}}, {{"1"}, {"2"}}, {}};
  const Written written = feed<LineDocument>(fed, batching(100, 1024, 4096, std::chrono::milliseconds(0)));
  EXPECT_EQ(written.text,
            "{\"columns\":[\"n\"],\"bigints\":[],\"types\":[23]}\n{\"count\":1,\"values\":[[1]]}\n{\"count\":1,\"values\":[[2]]}\n"
            "{\"error\":null,\"cut\":false,\"command\":null}\n");
}

TEST(ObjectDocument, OneLineAsBefore) {
  struct Case {
    const char* name;
    Fed fed;
    std::string document;
  } cases[] = {
      {"a later column of the same name wins", {kNameAndName, {{"Ada", "Bach"}}, {}},
       R"({"columns":["name","name"],"rows":[{"name":"Bach"}],"error":null})"},
      {"keys sorted by their bytes, NULLs and bigints as numbers",
       {{{"b", kInt8}, {"a", kText}}, {{"9223372036854775807", std::nullopt}}, {}},
       R"({"columns":["b","a"],"rows":[{"a":null,"b":9223372036854775807}],"error":null})"},
      {"an error replaces the rows", {{{"a", kInt4}}, {{"1"}}, ResultEnd::failed("ERROR: boom")},
       R"({"columns":null,"rows":null,"error":"ERROR: boom"})"},
      {"no result set", {{}, {}, commandEnd("CREATE TABLE")}, R"({"columns":[],"rows":[],"error":null})"},
      {"a cut result adds a key", {{{"a", kInt4}}, {{"1"}}, ResultEnd::cutShort()},
       R"({"columns":["a"],"rows":[{"a":1}],"error":null,"cut":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written written = feed<ObjectDocument>(c.fed);
    EXPECT_EQ(written.text, c.document + "\n");
    EXPECT_EQ(written.writes.size(), 1u);
  }
}

TEST(ObjectDocument, AValueWithoutJsonFormWritesNothingUnlessAnErrorFollows) {
  const Fed nan{{{"f", kFloat8}}, {{"1"}, {"NaN"}}, {}};
  const Written written = feed<ObjectDocument>(nan);
  EXPECT_EQ(written.encodingError, "unsupported value: NaN");
  EXPECT_EQ(written.text, "");

  Fed failed = nan;
  failed.end.error = "ERROR: later";
  EXPECT_EQ(feed<ObjectDocument>(failed).text, "{\"columns\":null,\"rows\":null,\"error\":\"ERROR: later\"}\n");
}
