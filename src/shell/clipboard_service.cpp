#include "shell/services.h"

namespace shell {

ClipboardService::ClipboardService(platform::Clipboard& clipboard) : clipboard_(clipboard) {}

void ClipboardService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "writeText") {
    clipboard_.writeText(stringArg(args, "text"));
    return reply.resolve(nullptr);
  }
  if (operation != "readText") unknownOperation("clipboard", operation);
  clipboard_.readText([reply](std::optional<std::string> text) { reply.resolve(text ? Json(*text) : Json(nullptr)); });
}

}  // namespace shell
