// A bare X window for renderer tests, kept apart so that Xlib's macros never
// meet the framework's headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ruv/src/app/window.hpp"

namespace ruv::testing {

// An override-redirect window at the top-left corner: no window manager moves,
// decorates or resizes it.
class TestWindow {
public:
    TestWindow(std::uint32_t width, std::uint32_t height);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    app::WindowInfo info() const;

private:
    void* display_ = nullptr;
    std::uint64_t window_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// The X server's screen as 8-bit RGB rows, read from the XWD file that Xvfb
// keeps ($HARNESS_SCREEN_XWD). Empty when unavailable.
struct Screenshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3
};
Screenshot read_screen(std::string* error);

}  // namespace ruv::testing
