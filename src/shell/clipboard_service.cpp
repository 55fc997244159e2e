#include "shell/services.h"

namespace shell {

ClipboardService::ClipboardService(platform::Clipboard& clipboard) : clipboard_(clipboard) {}

void ClipboardService::call(const std::string& operation, const Json&, Reply reply) {
  if (operation != "readText") unknownOperation("clipboard", operation);
  clipboard_.readText([reply](std::optional<std::string> text) { reply.resolve(text ? Json(*text) : Json(nullptr)); });
}

}  // namespace shell
