#include "shell/services.h"

namespace shell {

EventService::EventService(Bridge& bridge) : bridge_(bridge) {}

void EventService::call(const std::string& operation, const Json& args, Reply reply) {
  const std::string& event = stringArg(args, "event");
  if (event.empty()) throw ArgumentError("invalid argument: event must not be empty");
  // The page keeps its own handlers; the host only needs to know what to emit.
  if (operation == "listen" || operation == "unlisten") return reply.resolve(nullptr);
  if (operation == "emit") {
    bridge_.emit(event, args.value("payload", Json(nullptr)));
    return reply.resolve(nullptr);
  }
  unknownOperation("event", operation);
}

}  // namespace shell
