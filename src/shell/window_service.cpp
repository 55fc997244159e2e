#include "shell/services.h"

namespace shell {

namespace {

Json toJson(platform::Point point) { return {{"x", point.x}, {"y", point.y}}; }
Json toJson(platform::Size size) { return {{"width", size.width}, {"height", size.height}}; }
Json toJson(const platform::Monitor& monitor) {
  return {{"name", monitor.name},
          {"position", toJson(monitor.position)},
          {"size", toJson(monitor.size)},
          {"scaleFactor", monitor.scaleFactor}};
}

}  // namespace

WindowService::WindowService(platform::WindowControl& window) : window_(window) {}

void WindowService::call(const std::string& operation, const Json& args, Reply reply) {
  auto& w = window_;
  if (operation == "scaleFactor") return reply.resolve(w.scaleFactor());
  if (operation == "innerPosition") return reply.resolve(toJson(w.innerPosition()));
  if (operation == "outerPosition") return reply.resolve(toJson(w.outerPosition()));
  if (operation == "innerSize") return reply.resolve(toJson(w.innerSize()));
  if (operation == "outerSize") return reply.resolve(toJson(w.outerSize()));
  if (operation == "isFullscreen") return reply.resolve(w.isFullscreen());
  if (operation == "isMaximized") return reply.resolve(w.isMaximized());
  if (operation == "isMinimized") return reply.resolve(w.isMinimized());
  if (operation == "isFocused") return reply.resolve(w.isFocused());
  if (operation == "isDecorated") return reply.resolve(w.isDecorated());
  if (operation == "isResizable") return reply.resolve(w.isResizable());
  if (operation == "isVisible") return reply.resolve(w.isVisible());
  if (operation == "title") return reply.resolve(w.title());
  if (operation == "theme") return reply.resolve(w.theme());
  if (operation == "currentMonitor") {
    auto monitor = w.currentMonitor();
    return reply.resolve(monitor ? toJson(*monitor) : Json(nullptr));
  }
  if (operation == "availableMonitors") {
    Json monitors = Json::array();
    for (const auto& monitor : w.availableMonitors()) monitors.push_back(toJson(monitor));
    return reply.resolve(monitors);
  }
  if (operation == "setTitle") {
    w.setTitle(stringArg(args, "title"));
    return reply.resolve(nullptr);
  }
  if (operation == "setDecorations") {
    w.setDecorations(boolArg(args, "decorations"));
    return reply.resolve(nullptr);
  }
  if (operation == "startDragging") {
    if (auto failure = w.startDragging()) return reply.reject(failure->message);
    return reply.resolve(nullptr);
  }
  unknownOperation("window", operation);
}

}  // namespace shell
