#include <new>

#include "check_query.h"
#include "env.h"
#include "exec_query.h"
#include "fatal.h"
#include "list_models.h"
#include "oai.h"
#include "test_connection.h"

namespace {

int run() {
  const auto command = readEnv("CMD_TO_RUN");
  if (!command) fatal("CMD_TO_RUN environment variable is not set");
  if (*command == "execQuery") {
    execQuery();
    return 0;
  }
  if (*command == "checkQuery") {
    checkQuery();
    return 0;
  }
  if (*command == "oai") {
    oai();
    return 0;
  }
  if (*command == "listModels") {
    listModels();
    return 0;
  }
  if (*command == "testConnection") {
    testConnection();
    return 0;
  }
  fatal("Invalid value for CMD_TO_RUN");
}

}  // namespace

// Starts with nothing but the environment: picks the command and runs it once.
// Memory running out ends in the fatal line like any other failure.
int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  }
}
