#include "shell/services.h"

namespace shell {

DialogService::DialogService(platform::Dialogs& dialogs) : dialogs_(dialogs) {}

void DialogService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation != "ask") unknownOperation("dialog", operation);
  dialogs_.askYesNo(optionalStringArg(args, "title"), stringArg(args, "message"),
                    [reply](bool yes) { reply.resolve(yes); });
}

}  // namespace shell
