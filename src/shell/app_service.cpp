#include "shell/services.h"

namespace shell {

[[noreturn]] void unknownOperation(const std::string& service, const std::string& operation) {
  throw std::runtime_error("unknown operation " + service + "." + operation);
}

AppService::AppService(std::string name, std::string version, std::string shellVersion)
    : name_(std::move(name)), version_(std::move(version)), shellVersion_(std::move(shellVersion)) {}

void AppService::call(const std::string& operation, const Json&, Reply reply) {
  if (operation == "getName") return reply.resolve(name_);
  if (operation == "getVersion") return reply.resolve(version_);
  if (operation == "getShellVersion") return reply.resolve(shellVersion_);
  if (operation == "readyToQuit") {
    if (onReadyToQuit_) onReadyToQuit_();
    return reply.resolve(nullptr);
  }
  unknownOperation("app", operation);
}

}  // namespace shell
