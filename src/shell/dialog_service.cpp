#include "shell/services.h"

namespace shell {

DialogService::DialogService(platform::Dialogs& dialogs) : dialogs_(dialogs) {}

void DialogService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "open") {
    // Only the path goes back; reading the file needs a file permission of its own.
    return dialogs_.chooseFile(optionalStringArg(args, "title"), [reply](std::optional<std::string> path) {
      reply.resolve(path ? Json(*path) : Json(nullptr));
    });
  }
  if (operation != "ask") unknownOperation("dialog", operation);
  dialogs_.askYesNo(optionalStringArg(args, "title"), stringArg(args, "message"),
                    [reply](bool yes) { reply.resolve(yes); });
}

}  // namespace shell
