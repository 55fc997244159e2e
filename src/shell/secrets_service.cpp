#include "shell/services.h"

namespace shell {

SecretsService::SecretsService(platform::CredentialStore& store) : store_(store) {}

void SecretsService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "list") {
    return store_.list([reply](std::vector<std::string> names, std::optional<platform::Failure> failure) {
      if (failure) return reply.reject(failure->message);
      reply.resolve(Json(names));
    });
  }
  const std::string& name = stringArg(args, "name");
  if (name.empty()) throw ArgumentError("invalid argument: name must not be empty");
  auto done = [reply](std::optional<platform::Failure> failure) {
    if (failure) return reply.reject(failure->message);
    reply.resolve(nullptr);
  };
  if (operation == "set") return store_.store(name, stringArg(args, "secret"), done);
  if (operation == "remove") return store_.remove(name, done);
  if (operation == "get") {
    return store_.read(name, [reply](std::optional<std::string> secret, std::optional<platform::Failure> failure) {
      if (failure) return reply.reject(failure->message);
      reply.resolve(secret ? Json(*secret) : Json(nullptr));
    });
  }
  unknownOperation("secrets", operation);
}

}  // namespace shell
