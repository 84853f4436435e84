// A debounced file watcher over inotify: changes of watched files and folders
// are held until they settle, then handed in batches to a callback that runs on
// the watcher's own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ruv::platform {

enum class WatchErrorKind {
    Generic,         // the watcher's own message
    Io,              // the operating system's message
    PathNotFound,
    WatchNotFound,
    InvalidConfig,   // message: the configuration's debug text
    MaxFilesWatch,
};

struct WatchError {
    WatchErrorKind kind = WatchErrorKind::Generic;
    std::string message;
    std::vector<std::filesystem::path> paths;  // the paths it is about, if any

    // "No path was found.", ... then " about [\"a\", \"b\"]" when it names paths.
    std::string text() const;
};

enum class DebouncedEventKind {
    Settled,     // changed, then quiet for the debounce time
    Continuing,  // has kept changing for longer than the debounce time
};

struct DebouncedEvent {
    // The watched path made absolute (the working directory joined with a
    // relative path), or, inside a watched folder, that folder's path and the name.
    std::filesystem::path path;
    DebouncedEventKind kind = DebouncedEventKind::Settled;
};

// One delivery: a batch of events (in the order their paths first changed), or an error.
using DebounceResult = std::variant<std::vector<DebouncedEvent>, WatchError>;
using DebounceCallback = std::function<void(DebounceResult)>;

enum class RecursiveMode { Recursive, NonRecursive };

class FileWatcher {
public:
    // Starts the worker thread. The callback runs on it, never on the caller's thread.
    static std::variant<std::unique_ptr<FileWatcher>, WatchError> create(std::chrono::milliseconds debounce,
                                                                         DebounceCallback callback);
    // Stops the thread (after a callback in progress returns) and joins it.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // A file: changes of that file alone, however it is saved (in place, by
    // rename over it, by delete and re-create). A folder: changes of its entries
    // (and, recursively, of its sub-folders' entries). Fails when the path names
    // neither an existing file nor a folder. A folder that goes away later (deleted,
    // or moved away) stays watched by path: when a folder is there again, each of
    // its watched paths that exists is reported as changed.
    std::optional<WatchError> watch(const std::filesystem::path& path, RecursiveMode mode);

    struct State;

private:
    explicit FileWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ruv::platform
