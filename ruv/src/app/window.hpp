#pragma once

#include <cstdint>
#include <string_view>

#include "ruv/src/platform/event_loop.hpp"
#include "ruv/src/platform/window_handles.hpp"

namespace ruv::app {

// What the Vulkan bring-up needs of the window, read once after it is created.
struct WindowInfo {
    platform::DisplayHandle display_handle;
    platform::WindowHandle window_handle;
    std::uint32_t width = 0;   // inner size in physical pixels
    std::uint32_t height = 0;
};

// The one top-level window; closing it, Escape and "q" end the event loop.
class Window {
public:
    // width and height are logical pixels; full-screen is borderless on the
    // window's monitor and then covers it whatever the size asked for.
    // Stops the program with "Failed to create window" when the shell cannot.
    Window(platform::ActiveEventLoop& event_loop, std::string_view title, std::uint32_t width,
           std::uint32_t height, bool fullscreen);

    Window(Window&&) noexcept = default;
    Window& operator=(Window&&) noexcept = default;

    // Requests the loop's exit on a close request and on a press of Escape or "q".
    void window_event(platform::WindowEvent event, platform::ActiveEventLoop& event_loop) const;

    const platform::PlatformWindow& window() const noexcept { return window_; }

private:
    platform::PlatformWindow window_;
};

// A close request, or a press (repeats too) of Escape or of the key whose text is "q".
bool requests_exit(const platform::WindowEvent& event);

// Handles and inner size of the window (two reads of the size, one per field).
// Stops the program with the shell's text when a handle cannot be had.
WindowInfo window_info(const Window& window);

}  // namespace ruv::app
