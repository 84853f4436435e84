/*
 * Creates the program's fixed-size window through the shell's active event loop and turns close
 * requests and exit keys into a request to end that loop. Window creation and handle reads stop
 * the program on a shell error instead of returning it. window_info collects the display and
 * window handles and the inner size for the Vulkan bring-up.
 */
#include "ruv/src/app/window.hpp"

#include <string>
#include <utility>

#include "ruv/src/platform/fatal.hpp"

namespace ruv::app {
namespace {

// The unsigned logical size widens to the attributes' doubles, and resizing is always off.
platform::PlatformWindow create(platform::ActiveEventLoop& event_loop, std::string_view title,
                                std::uint32_t width, std::uint32_t height, bool fullscreen) {
    platform::WindowAttributes attributes;
    attributes.title = std::string(title);
    attributes.width = static_cast<double>(width);
    attributes.height = static_cast<double>(height);
    attributes.resizable = false;
    attributes.fullscreen = fullscreen ? platform::Fullscreen::Borderless : platform::Fullscreen::None;
    auto result = event_loop.create_window(attributes);
    if (auto* error = std::get_if<platform::ShellError>(&result)) fatal("Failed to create window", error->text);
    // Reached only when no ShellError came back, so the variant holds the window and it is moved
    // out.
    return std::move(std::get<platform::PlatformWindow>(result));
}

// Only presses count, so a release never exits. A named key exits only as Escape, and a character
// key only when its text is exactly lowercase "q", so a text of "Q" does not match.
bool is_exit_key(const platform::KeyEvent& key) {
    if (key.state != platform::KeyState::Pressed) return false;
    if (const auto* named = std::get_if<platform::NamedKey>(&key.logical_key))
        return *named == platform::NamedKey::Escape;
    if (const auto* character = std::get_if<platform::CharacterKey>(&key.logical_key))
        return character->text == "q";
    return false;
}

}  // namespace

Window::Window(platform::ActiveEventLoop& event_loop, std::string_view title, std::uint32_t width,
               std::uint32_t height, bool fullscreen)
    : window_(create(event_loop, title, width, height, fullscreen)) {}

bool requests_exit(const platform::WindowEvent& event) {
    if (std::holds_alternative<platform::WindowEvent::CloseRequested>(event.value)) return true;
    if (const auto* input = std::get_if<platform::WindowEvent::KeyboardInput>(&event.value))
        return is_exit_key(input->event);
    return false;
}

// Every event that requests_exit rejects is ignored here.
void Window::window_event(platform::WindowEvent event, platform::ActiveEventLoop& event_loop) const {
    if (requests_exit(event)) event_loop.exit();
}

WindowInfo window_info(const Window& window) {
    const platform::PlatformWindow& w = window.window();
    auto display = w.display_handle();
    // Each handle is checked before the next is read, so a failed display handle stops the program
    // before the window handle is asked for.
    if (auto* error = std::get_if<platform::ShellError>(&display)) fatal(error->text);
    auto handle = w.window_handle();
    if (auto* error = std::get_if<platform::ShellError>(&handle)) fatal(error->text);
    WindowInfo info;
    info.display_handle = std::get<platform::DisplayHandle>(display);
    info.window_handle = std::get<platform::WindowHandle>(handle);
    info.width = w.inner_size().width;
    info.height = w.inner_size().height;
    return info;
}

}  // namespace ruv::app
