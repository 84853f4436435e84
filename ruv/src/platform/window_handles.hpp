// Raw platform handles of a window, tagged by display kind, for surface creation.
// Kept free of Xlib headers (Xlib defines Window, Display and friends as macros/types).
#pragma once

#include <cstdint>

namespace ruv::platform {

enum class DisplayKind { Windows, Xlib, Xcb, Wayland, Android, AppKit, UiKit, Other };

struct DisplayHandle {
    DisplayKind kind = DisplayKind::Other;
    void* display = nullptr;  // Xlib: Display*
};

struct WindowHandle {
    DisplayKind kind = DisplayKind::Other;
    std::uint64_t window = 0;  // Xlib: Window (an XID)
};

}  // namespace ruv::platform
