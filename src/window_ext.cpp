/*
 * Makes the title bar transparent and places its three buttons at an inset, once at startup and
 * again after each resize.
 */
#include "window_ext.h"

#include <array>

namespace {

constexpr std::array kButtons = {WindowButton::Close, WindowButton::Minimize, WindowButton::Zoom};

}  // namespace

WindowExt::WindowExt(NativeWindow* native) : native_(native) {}

void WindowExt::set_transparent_titlebar(bool transparent) {
  if (native_ == nullptr) return;
  native_->setTitleHidden();
  native_->setTitlebarAppearsTransparent(transparent);
}

void WindowExt::position_traffic_lights(double x, double y) {
  if (native_ == nullptr) return;
  // Measured before anything moves: moving one button may shift the others.
  const Rect close = native_->buttonFrame(WindowButton::Close);
  // The distance between the first two buttons serves for the third as well.
  const double spacing = native_->buttonFrame(WindowButton::Minimize).x - close.x;

  const double titlebarHeight = close.height + y;
  Rect container = native_->titlebarContainerFrame();
  container.height = titlebarHeight;
  // y grows upwards, so the bar's bottom edge is the window height less the bar: a window of 600,
  // a button 14 high and y of 22 give a bar of 36 at 564.
  container.y = native_->frame().height - titlebarHeight;
  native_->setTitlebarContainerFrame(container);

  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    // Read after the container has changed, so the button keeps the y it has by then.
    const Rect button = native_->buttonFrame(kButtons[i]);
    native_->setButtonOrigin(kButtons[i], x + static_cast<double>(i) * spacing, button.y);
  }
}

void runChromeStartupStep(WindowExt& chrome) {
  chrome.set_transparent_titlebar(true);
  chrome.position_traffic_lights(kTrafficLightInset, kTrafficLightInset);
}

void handleChromeWindowEvent(WindowEventKind kind, WindowExt& chrome) {
  if (kind == WindowEventKind::Resized) chrome.position_traffic_lights(kTrafficLightInset, kTrafficLightInset);
}
