/*
 * Provides the renderer tests with a real X window and a way to read back what the X server shows.
 * The TestWindow constructor opens the display, creates and maps an override-redirect window with
 * an invisible cursor, and waits for MapNotify before returning, so a renderer built from info()
 * gets a mapped window; the destructor destroys the window and closes the display. read_screen
 * parses the XWD file named by HARNESS_SCREEN_XWD and unpacks each 32-bit pixel into 8-bit RGB
 * using the header's byte order and colour masks.
 */
#include "ruv/tests/renderer_test_window.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "ruv/src/platform/fatal.hpp"

namespace ruv::testing {

TestWindow::TestWindow(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    Display* display = XOpenDisplay(nullptr);
    // fatal is called when no X display can be opened, so no window is ever made without one.
    if (display == nullptr) fatal("Cannot open the X display");
    display_ = display;
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    // StructureNotifyMask is what delivers the MapNotify event waited for below.
    attributes.event_mask = StructureNotifyMask;
    const ::Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    window_ = window;
    XStoreName(display, window, "ruv-renderer-test");
    // Xvfb draws the pointer into its frame buffer; an empty cursor keeps the
    // screenshots to what was presented.
    static const char empty_bits[1] = {0};
    // A 1x1 bitmap of zero bits, used as both the cursor's source and mask, so no cursor pixel is
    // drawn.
    const Pixmap blank = XCreateBitmapFromData(display, window, empty_bits, 1, 1);
    XColor black{};
    const Cursor cursor = XCreatePixmapCursor(display, blank, blank, &black, &black, 0, 0);
    XDefineCursor(display, window, cursor);
    // Both can be freed once defined: the server keeps the cursor for as long as the window uses
    // it.
    XFreeCursor(display, cursor);
    XFreePixmap(display, blank);
    XMapRaised(display, window);
    // Sends all queued requests so the map request reaches the server before the wait starts.
    XSync(display, False);
    // Bounded wait for the map to take effect.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        XEvent event;
        // Polls instead of blocking in XNextEvent, so the 10 s deadline can end the wait.
        if (XCheckTypedWindowEvent(display, window, MapNotify, &event)) break;
        if (std::chrono::steady_clock::now() > deadline) fatal("The test window was never mapped");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TestWindow::~TestWindow() {
    auto* display = static_cast<Display*>(display_);
    // The window goes before the display connection that owns it.
    XDestroyWindow(display, static_cast<::Window>(window_));
    XCloseDisplay(display);
}

// The display pointer and window id are passed as opaque values; the size is the one requested,
// not read back from the server.
app::WindowInfo TestWindow::info() const {
    app::WindowInfo info;
    info.display_handle.kind = platform::DisplayKind::Xlib;
    info.display_handle.display = display_;
    info.window_handle.kind = platform::DisplayKind::Xlib;
    info.window_handle.window = window_;
    info.width = width_;
    info.height = height_;
    return info;
}

namespace {

// Big-endian read: bytes 00 00 02 80 give 640.
std::uint32_t read_be32(const std::vector<char>& data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Counts trailing zero bits: 0x00ff0000 gives 16; a zero mask gives 0.
int mask_shift(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

Screenshot read_screen(std::string* error) {
    const char* path = std::getenv("HARNESS_SCREEN_XWD");
    if (path == nullptr) {
        *error = "HARNESS_SCREEN_XWD is not set";
        return {};
    }
    std::ifstream file(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 100 bytes is the fixed part of the header: 25 fields of 4 bytes.
    if (data.size() < 100) {
        *error = "short XWD file";
        return {};
    }
    // XWD header: 25 big-endian 32-bit fields, then the window name and the colour map.
    const std::uint32_t header_size = read_be32(data, 0);
    const std::uint32_t width = read_be32(data, 4 * 4);
    const std::uint32_t height = read_be32(data, 5 * 4);
    const std::uint32_t byte_order = read_be32(data, 7 * 4);
    const std::uint32_t bits_per_pixel = read_be32(data, 11 * 4);
    const std::uint32_t bytes_per_line = read_be32(data, 12 * 4);
    const std::uint32_t red_mask = read_be32(data, 14 * 4);
    const std::uint32_t green_mask = read_be32(data, 15 * 4);
    const std::uint32_t blue_mask = read_be32(data, 16 * 4);
    const std::uint32_t ncolors = read_be32(data, 19 * 4);
    // Only 32-bit pixels are unpacked; any other depth is reported as an error.
    if (bits_per_pixel != 32) {
        *error = "unexpected bits per pixel";
        return {};
    }
    // Pixel data starts after the header and the colour map, each colour-map entry taking 12
    // bytes.
    const std::size_t pixels = header_size + std::size_t{ncolors} * 12;
    // Each row takes bytes_per_line bytes, which may exceed width * 4; the file must hold all
    // rows.
    if (data.size() < pixels + std::size_t{bytes_per_line} * height) {
        *error = "truncated XWD file";
        return {};
    }
    Screenshot shot;
    shot.width = width;
    shot.height = height;
    shot.rgb.resize(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pixels +
                                                                   std::size_t{y} * bytes_per_line + x * 4);
            // Byte order 0 is least-significant first, so the bytes are assembled in reverse;
            // otherwise they are read as stored.
            const std::uint32_t v = byte_order == 0
                                        ? (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                                           std::uint32_t{p[1]} << 8 | p[0])
                                        : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                           std::uint32_t{p[2]} << 8 | p[3]);
            auto* out = &shot.rgb[(std::size_t{y} * width + x) * 3];
            // Mask then shift down: with a mask of 0x00ff0000, 0x00ff8000 gives red 255.
            out[0] = static_cast<std::uint8_t>((v & red_mask) >> mask_shift(red_mask));
            out[1] = static_cast<std::uint8_t>((v & green_mask) >> mask_shift(green_mask));
            out[2] = static_cast<std::uint8_t>((v & blue_mask) >> mask_shift(blue_mask));
        }
    }
    return shot;
}

}  // namespace ruv::testing
