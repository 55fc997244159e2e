// A window as the X server shows it: what the user sees on the screen, read
// from the display rather than asked of the web view; and the close request
// a window manager sends it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel

  // How many different colours the image holds: one for a blank window.
  std::size_t colourCount() const;
};

// The shown window of that exact title ($DISPLAY); throws when there is none.
WindowImage captureWindow(const std::string& title);

void savePng(const WindowImage& image, const std::filesystem::path& file);

// What a window manager sends when the user closes a window (its X id in
// digits, as xdotool prints it); throws when it cannot be sent.
void requestClose(const std::string& window);

}  // namespace testing_support
