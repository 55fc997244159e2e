#include "window_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace testing_support {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

bool shownWithTitle(Display* display, Window window, const std::string& title) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  const bool matches = title == name;
  XFree(name);
  return matches;
}

std::optional<Window> findShown(Display* display, Window parent, const std::string& title) {
  if (shownWithTitle(display, parent, title)) return parent;
  Window root = 0, ignored = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &ignored, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = findShown(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::size_t WindowImage::colourCount() const {
  std::unordered_set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    colours.insert(static_cast<std::uint32_t>(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]));
  return colours.size();
}

WindowImage captureWindow(const std::string& title) {
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot open the X display");
  const std::optional<Window> window = findShown(display.get(), DefaultRootWindow(display.get()), title);
  if (!window) throw std::runtime_error("no shown window titled " + title);
  XWindowAttributes attributes;
  XGetWindowAttributes(display.get(), *window, &attributes);
  XImage* pixels =
      XGetImage(display.get(), *window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (pixels == nullptr) throw std::runtime_error("cannot read the window's pixels");
  WindowImage image{attributes.width, attributes.height, {}};
  image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  // Each channel's eight high bits, wherever the visual puts them.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return std::uint8_t{0};
    const unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
    const int bits = __builtin_popcountl(mask);
    return static_cast<std::uint8_t>(bits >= 8 ? value >> (bits - 8) : value << (8 - bits));
  };
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned long pixel = XGetPixel(pixels, x, y);
      image.rgb.push_back(channel(pixel, pixels->red_mask));
      image.rgb.push_back(channel(pixel, pixels->green_mask));
      image.rgb.push_back(channel(pixel, pixels->blue_mask));
    }
  }
  XDestroyImage(pixels);
  return image;
}

void savePng(const WindowImage& image, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                                               image.height, image.width * 3, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot write " + file.string() + ": " + why);
  }
}

void requestClose(const std::string& window) {
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot open the display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), event.xclient.window, False, NoEventMask, &event) == 0) {
    throw std::runtime_error("the close request could not be sent to window " + window);
  }
  // Closing the display flushes the request.
}

}  // namespace testing_support
