#include "shell/services.h"

namespace shell {

OpenerService::OpenerService(const Permissions& permissions, platform::Opener& opener)
    : permissions_(permissions), opener_(opener) {}

void OpenerService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation != "open") unknownOperation("opener", operation);
  const std::string& address = stringArg(args, "url");
  if (auto refusal = permissions_.checkOpenAddress(address)) return reply.reject(*refusal);
  if (auto failure = opener_.open(address)) return reply.reject(failure->message);
  reply.resolve(nullptr);
}

}  // namespace shell
