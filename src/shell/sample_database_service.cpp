#include "shell/services.h"

#include <cstdio>

namespace shell {

SampleDatabaseService::SampleDatabaseService(SampleCluster& cluster) : cluster_(cluster) {}

void SampleDatabaseService::call(const std::string& operation, const Json&, Reply reply) {
  if (operation == "status") {
    return runInBackground([this, reply] { reply.resolve(Json{{"exists", cluster_.exists()}}); });
  }
  if (operation == "start") {
    // initdb and the first load take seconds: never on the main thread.
    return runInBackground([this, reply] {
      const auto started = cluster_.start();
      if (!started.ok()) return reply.reject(started.error());
      const SampleConnection& connection = started.value();
      Json answer{{"socketFolder", connection.socketFolder},
                  {"port", connection.port},
                  {"user", connection.user},
                  {"database", connection.database},
                  {"password", connection.password ? Json(*connection.password) : Json(nullptr)}};
      reply.resolve(answer);
    });
  }
  if (operation == "remove") {
    return runInBackground([this, reply] {
      if (auto failure = cluster_.remove()) return reply.reject(*failure);
      reply.resolve(nullptr);
    });
  }
  unknownOperation("sampleDatabase", operation);
}

void SampleDatabaseService::stopServer() {
  if (auto failure = cluster_.stop()) std::fprintf(stderr, "corvane: %s\n", failure->c_str());
}

}  // namespace shell
