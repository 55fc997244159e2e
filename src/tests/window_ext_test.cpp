// The title bar and its standard buttons, against a stand-in for the native
// window with AppKit's geometry (origin lower left, y up).

#include "window_ext.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

// Found by argument-dependent lookup, so it must live beside Rect.
void PrintTo(const Rect& r, std::ostream* out) {
  *out << "{x " << r.x << ", y " << r.y << ", " << r.width << "x" << r.height << "}";
}

namespace {

// A 1280x900 window; 14x16 buttons at x 7, 27 and 47, y 3, inside a
// 28-point title bar container at the top of the window.
class AppKitWindow : public NativeWindow {
 public:
  Rect frame() const override { return frame_; }
  Rect buttonFrame(WindowButton button) const override { return buttons_[index(button)]; }
  // Moves the origin only; width and height stay, which is why the tests can expect 14x16
  // throughout.
  void setButtonOrigin(WindowButton button, double x, double y) override {
    buttons_[index(button)].x = x;
    buttons_[index(button)].y = y;
  }
  Rect titlebarContainerFrame() const override { return container_; }
  void setTitlebarContainerFrame(const Rect& frame) override { container_ = frame; }
  void setTitleHidden() override { titleHidden_ = true; }
  void setTitlebarAppearsTransparent(bool transparent) override { transparent_ = transparent; }

  // AppKit lays the title bar out again on a resize, buttons included.
  void resize(double width, double height) {
    frame_.width = width;
    frame_.height = height;
    // With y up, the container touches the top edge when its y is the height less its own 28: 572
    // for a height of 600.
    container_ = {0, height - 28, width, 28};
    buttons_ = kDefaultButtons;
  }
  // What another party might do to the frames between two events.
  void tamper() {
    // These values match neither the default layout nor the startup step's result, so a handler
    // that writes the frames again is noticed.
    container_ = {5, 5, 100, 10};
    buttons_[0].x = 99;
  }

  Rect container() const { return container_; }
  double buttonX(WindowButton button) const { return buttons_[index(button)].x; }
  bool titleHidden() const { return titleHidden_; }
  std::optional<bool> transparent() const { return transparent_; }
  const std::array<Rect, 3>& buttons() const { return buttons_; }

 protected:
  // The enumerator's value is the slot in buttons_, so the buttons must be numbered 0 to 2 from
  // left to right. tamper moves slot 0 and OtherWindowEvent reads it back as Close.
  static std::size_t index(WindowButton button) { return static_cast<std::size_t>(button); }

  static constexpr std::array<Rect, 3> kDefaultButtons{{{7, 3, 14, 16}, {27, 3, 14, 16}, {47, 3, 14, 16}}};

  // The container's frame is relative to the window, so this origin of 100, 100 must not show up
  // in it: the expected containers start at x 0.
  Rect frame_{100, 100, 1280, 900};
  Rect container_{0, 900 - 28, 1280, 28};
  std::array<Rect, 3> buttons_ = kDefaultButtons;
  bool titleHidden_ = false;
  // Empty until the setter is called, which tells a call with false apart from no call at all.
  std::optional<bool> transparent_;
};

// Moving a button pushes the ones after it along when they would overlap, the
// way a stack of views lays itself out: spacing read after the first move is wrong.
class PushingAppKitWindow : public AppKitWindow {
 public:
  void setButtonOrigin(WindowButton button, double x, double y) override {
    AppKitWindow::setButtonOrigin(button, x, y);
    for (std::size_t i = index(button) + 1; i < buttons_.size(); ++i) {
      const Rect& before = buttons_[i - 1];
      // Moving the first button from 7 to 22 makes it end at 36, so the second goes from 27 to 37
      // and the third, checked against the pushed second, from 47 to 52. The spacing read then
      // would be 15 instead of 20.
      if (buttons_[i].x < before.x + before.width + 1) buttons_[i].x = before.x + before.width + 1;
    }
  }
};

// Only x varies between tests; y and size must still be those of the default layout.
void expectButtonsAt(const AppKitWindow& window, std::array<double, 3> xs) {
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(window.buttons()[i], (Rect{xs[i], 3, 14, 16})) << "button " << i;
  }
}

TEST(WindowChrome, StartupStepPositionsTheTrafficLights) {
  AppKitWindow window;
  WindowExt chrome(&window);
  runChromeStartupStep(chrome);
  EXPECT_TRUE(window.titleHidden());
  // An empty optional is not equal to true, so this fails too when the setter was never called.
  EXPECT_EQ(window.transparent(), true);
  // The height is the button's 16 plus the inset of 22, and y is 900 - 38 = 862, which keeps the
  // container at the top.
  EXPECT_EQ(window.container(), (Rect{0, 900 - (16 + 22), 1280, 38}));
  expectButtonsAt(window, {22, 42, 62});
}

TEST(WindowChrome, TitleIsHiddenEitherWay) {
  for (bool transparent : {true, false}) {
    AppKitWindow window;
    // The WindowExt is gone after this statement; what it did is read from the window it was
    // given.
    WindowExt(&window).set_transparent_titlebar(transparent);
    EXPECT_TRUE(window.titleHidden());
    EXPECT_EQ(window.transparent(), transparent);
  }
}

struct InsetCase {
  double x;
  double y;
  Rect container;
  std::array<double, 3> buttonXs;
};

// gtest prints a failing case's parameter with this operator.
std::ostream& operator<<(std::ostream& out, const InsetCase& c) {
  return out << "x " << c.x << ", y " << c.y;
}

class TrafficLightInset : public ::testing::TestWithParam<InsetCase> {};

TEST_P(TrafficLightInset, SetsContainerAndButtons) {
  AppKitWindow window;
  WindowExt(&window).position_traffic_lights(GetParam().x, GetParam().y);
  EXPECT_EQ(window.container(), GetParam().container);
  expectButtonsAt(window, GetParam().buttonXs);
}

// The container is 16 + y high and starts at 900 less that: y 5 gives 21 and 879. The buttons
// start at x and keep their spacing of 20: x 10 gives 10, 30 and 50. The last case, 7 and 12,
// yields the default layout again.
INSTANTIATE_TEST_SUITE_P(Insets, TrafficLightInset,
                         ::testing::Values(InsetCase{22, 22, {0, 862, 1280, 38}, {22, 42, 62}},
                                           InsetCase{10, 5, {0, 879, 1280, 21}, {10, 30, 50}},
                                           InsetCase{7, 12, {0, 872, 1280, 28}, {7, 27, 47}}));

TEST(WindowChrome, SpacingIsMeasuredBeforeAnyButtonMoves) {
  PushingAppKitWindow window;
  WindowExt chrome(&window);
  runChromeStartupStep(chrome);
  // Spacing taken after the first move would give 22, 37 and 52 here.
  expectButtonsAt(window, {22, 42, 62});
}

TEST(WindowChrome, EveryResizeReappliesThePositions) {
  AppKitWindow window;
  WindowExt chrome(&window);
  runChromeStartupStep(chrome);
  for (auto [width, height] : {std::pair{800.0, 600.0}, std::pair{1920.0, 1080.0}}) {
    window.resize(width, height);
    // The resize has just put the default frames back, so the positions checked below can come
    // only from this event.
    handleChromeWindowEvent(WindowEventKind::Resized, chrome);
    EXPECT_EQ(window.container(), (Rect{0, height - 38, width, 38}));
    expectButtonsAt(window, {22, 42, 62});
  }
}

class OtherWindowEvent : public ::testing::TestWithParam<WindowEventKind> {};

TEST_P(OtherWindowEvent, LeavesTheFramesAlone) {
  AppKitWindow window;
  WindowExt chrome(&window);
  runChromeStartupStep(chrome);
  window.tamper();
  handleChromeWindowEvent(GetParam(), chrome);
  EXPECT_EQ(window.container(), (Rect{5, 5, 100, 10}));
  EXPECT_EQ(window.buttonX(WindowButton::Close), 99);
}

// Looks the name up by the enumerator's value, so the list must keep the order of WindowEventKind;
// a new kind in the middle would shift the names after it.
std::string eventName(WindowEventKind kind) {
  static constexpr std::array kNames = {"Resized",      "Moved",          "Focused",
                                        "Unfocused",    "CloseRequested", "ScaleFactorChanged",
                                        "ThemeChanged", "FileDropped",    "Destroyed"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Resized is left out, as it is the one event here that must move the frames.
INSTANTIATE_TEST_SUITE_P(Events, OtherWindowEvent,
                         ::testing::Values(WindowEventKind::Moved, WindowEventKind::Focused, WindowEventKind::Unfocused,
                                           WindowEventKind::CloseRequested, WindowEventKind::ScaleFactorChanged,
                                           WindowEventKind::ThemeChanged, WindowEventKind::FileDropped,
                                           WindowEventKind::Destroyed),
                         [](const auto& caseInfo) { return eventName(caseInfo.param); });

TEST(WindowChrome, WithoutNativeButtonsEveryStepDoesNothing) {
  WindowExt chrome(nullptr);
  // Each call has to notice the null window before using it. EXPECT_NO_THROW reports exceptions
  // only; a call through the null pointer would crash the test program instead.
  EXPECT_NO_THROW({
    runChromeStartupStep(chrome);
    handleChromeWindowEvent(WindowEventKind::Resized, chrome);
    chrome.set_transparent_titlebar(false);
    chrome.position_traffic_lights(1, 2);
  });
}

}  // namespace
