#pragma once

// Window chrome in the AppKit style: a transparent title bar with the standard
// buttons (the "traffic lights") moved to a chosen inset. Written against a
// small interface of the native window so the geometry can be tested anywhere.
// Coordinates are AppKit's: origin at the lower left, y growing upwards.

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class WindowButton { Close = 0, Minimize = 1, Zoom = 2 };

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Rect frame() const = 0;                    // the window's frame
  virtual Rect buttonFrame(WindowButton) const = 0;  // a standard button's frame in its superview
  virtual void setButtonOrigin(WindowButton, double x, double y) = 0;
  virtual Rect titlebarContainerFrame() const = 0;  // the close button's superview's superview
  virtual void setTitlebarContainerFrame(const Rect&) = 0;
  virtual void setTitleHidden() = 0;  // setTitleVisibility: hidden
  virtual void setTitlebarAppearsTransparent(bool) = 0;
};

inline constexpr double kTrafficLightInset = 22.0;

class WindowExt {
 public:
  // Null on platforms without such buttons: then every call does nothing.
  explicit WindowExt(NativeWindow* native);

  // Always hides the title; the title bar is transparent as asked.
  void set_transparent_titlebar(bool transparent);
  // Puts the close button's origin at x and makes the title bar y taller than
  // the buttons; the buttons keep their spacing.
  void position_traffic_lights(double x, double y);

 private:
  NativeWindow* native_;
};

enum class WindowEventKind {
  Resized,
  Moved,
  Focused,
  Unfocused,
  CloseRequested,
  ScaleFactorChanged,
  ThemeChanged,
  FileDropped,
  Destroyed
};

// Once the window exists: transparent title bar, buttons at the inset.
void runChromeStartupStep(WindowExt& chrome);
// AppKit lays the buttons out again on every resize, so they are moved back then.
void handleChromeWindowEvent(WindowEventKind kind, WindowExt& chrome);
