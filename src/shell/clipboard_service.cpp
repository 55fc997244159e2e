#include "platform/text.h"
#include "shell/services.h"

namespace shell {

ClipboardService::ClipboardService(platform::Clipboard& clipboard) : clipboard_(clipboard) {}

void ClipboardService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "writeText") {
    clipboard_.writeText(stringArg(args, "text"));
    return reply.resolve(nullptr);
  }
  if (operation == "writeImage") {
    // The image crosses the bridge as base64 PNG bytes.
    auto bytes = platform::fromBase64(stringArg(args, "base64"));
    if (!bytes) return reply.reject("the image is not valid base64");
    if (auto failure = clipboard_.writePng(*bytes)) return reply.reject(failure->message);
    return reply.resolve(nullptr);
  }
  if (operation != "readText") unknownOperation("clipboard", operation);
  clipboard_.readText([reply](std::optional<std::string> text) { reply.resolve(text ? Json(*text) : Json(nullptr)); });
}

}  // namespace shell
