#include "ruv/src/platform/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"

namespace ruv::platform {
namespace {

constexpr std::string_view watcher_target = "ruv::platform::file_watcher";
constexpr std::string_view debouncer_target = "ruv::platform::debouncer";

// The folder is watched, never the file: a watch on the file's inode dies with
// the first editor that saves by renaming a temporary file over it.
constexpr std::uint32_t folder_mask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using Clock = std::chrono::steady_clock;

WatchError os_error(int error, const std::filesystem::path& path) {
    if (error == ENOENT || error == ENOTDIR) return {WatchErrorKind::PathNotFound, {}, {path}};
    if (error == ENOSPC) return {WatchErrorKind::MaxFilesWatch, {}, {path}};
    return {WatchErrorKind::Io, std::strerror(error), {path}};
}

}  // namespace

std::string WatchError::text() const {
    std::string out;
    switch (kind) {
        case WatchErrorKind::Generic: out = message; break;
        case WatchErrorKind::Io: out = message; break;
        case WatchErrorKind::PathNotFound: out = "No path was found."; break;
        case WatchErrorKind::WatchNotFound: out = "No watch was found."; break;
        case WatchErrorKind::InvalidConfig: out = "Invalid configuration: " + message; break;
        case WatchErrorKind::MaxFilesWatch: out = "OS file watch limit reached."; break;
    }
    if (!paths.empty()) {
        out += " about [";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (i > 0) out += ", ";
            out += ruv::debug_text(paths[i]);
        }
        out += "]";
    }
    return out;
}

struct FileWatcher::State {
    // One inotify watch on a folder, and what was asked of it.
    struct FolderWatch {
        std::filesystem::path folder;
        // file name -> the paths reported for it (one per way it was asked for)
        std::map<std::string, std::vector<std::filesystem::path>> files;
        // the folder's own paths, when the folder itself is watched
        std::vector<std::filesystem::path> whole;
        bool recursive = false;
    };
    struct Pending {
        std::filesystem::path path;
        Clock::time_point first;  // start of the current run of changes
        Clock::time_point last;
    };

    int inotify_fd = -1;
    int stop_fd = -1;
    std::chrono::milliseconds debounce{};
    DebounceCallback callback;

    std::mutex mutex;  // guards folders (watch() on the caller's thread, events on the worker)
    std::unordered_map<int, FolderWatch> folders;

    std::vector<Pending> pending;  // worker thread only
    std::thread thread;

    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    std::optional<WatchError> add_folder(const std::filesystem::path& folder, const std::string* file_name,
                                         const std::filesystem::path& reported, bool recursive) {
        const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), folder_mask);
        if (wd < 0) return os_error(errno, reported);
        std::lock_guard lock(mutex);
        FolderWatch& entry = folders[wd];
        if (entry.folder.empty()) entry.folder = folder;
        auto& paths = file_name != nullptr ? entry.files[*file_name] : entry.whole;
        if (std::find(paths.begin(), paths.end(), reported) == paths.end()) paths.push_back(reported);
        entry.recursive = entry.recursive || recursive;
        RUV_DEBUG(watcher_target, "Watching {} (folder {}, watch {})", ruv::debug_text(reported),
                  ruv::debug_text(folder), wd);
        return std::nullopt;
    }

    std::optional<WatchError> add_tree(const std::filesystem::path& root) {
        if (auto error = add_folder(root, nullptr, root, true)) return error;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code dir_ec;
            if (it->is_directory(dir_ec) && !it->is_symlink(dir_ec))
                if (auto error = add_folder(it->path(), nullptr, it->path(), true)) return error;
        }
        return std::nullopt;
    }

    // Every path a watch reports, for a change of the whole folder.
    static void all_paths(const FolderWatch& entry, std::vector<std::filesystem::path>& out) {
        for (const auto& [name, paths] : entry.files) out.insert(out.end(), paths.begin(), paths.end());
        out.insert(out.end(), entry.whole.begin(), entry.whole.end());
    }

    // Raw inotify events -> changed watched paths.
    std::vector<std::filesystem::path> read_events(std::optional<WatchError>& error) {
        std::vector<std::filesystem::path> changed;
        std::vector<std::filesystem::path> new_subfolders;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) error = WatchError{WatchErrorKind::Io, std::strerror(errno), {}};
                break;
            }
            if (got == 0) break;
            std::lock_guard lock(mutex);
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    RUV_WARN(watcher_target, "Event queue overflowed: every watched path counts as changed");
                    for (const auto& [wd, entry] : folders) all_paths(entry, changed);
                    continue;
                }
                const auto found = folders.find(event->wd);
                if (found == folders.end()) continue;
                FolderWatch& entry = found->second;
                if (event->mask & IN_IGNORED) {
                    RUV_DEBUG(watcher_target, "Watch of {} ended", ruv::debug_text(entry.folder));
                    folders.erase(found);
                    continue;
                }
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    RUV_DEBUG(watcher_target, "Watched folder {} went away", ruv::debug_text(entry.folder));
                    all_paths(entry, changed);
                    continue;
                }
                if (event->len == 0) continue;
                const std::string name(event->name);
                RUV_TRACE(watcher_target, "Event 0x{:x} on {}", event->mask, ruv::debug_text(entry.folder / name));
                if (const auto file = entry.files.find(name); file != entry.files.end())
                    changed.insert(changed.end(), file->second.begin(), file->second.end());
                for (const auto& whole : entry.whole) changed.push_back(whole / name);
                if (entry.recursive && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                    new_subfolders.push_back(entry.folder / name);
            }
        }
        for (const auto& folder : new_subfolders)
            if (auto failed = add_tree(folder)) error = std::move(failed);
        return changed;
    }

    void touch(const std::filesystem::path& path, Clock::time_point now) {
        for (auto& item : pending)
            if (item.path == path) {
                item.last = now;
                return;
            }
        pending.push_back({path, now, now});
    }

    // The events that are due now, in the order their paths first changed.
    std::vector<DebouncedEvent> due(Clock::time_point now) {
        std::vector<DebouncedEvent> batch;
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->last >= debounce) {
                RUV_TRACE(debouncer_target, "Settled: {}", ruv::debug_text(it->path));
                batch.push_back({std::move(it->path), DebouncedEventKind::Settled});
                it = pending.erase(it);
                continue;
            }
            if (now - it->first >= debounce) {
                RUV_TRACE(debouncer_target, "Still changing: {}", ruv::debug_text(it->path));
                batch.push_back({it->path, DebouncedEventKind::Continuing});
                it->first = now;
            }
            ++it;
        }
        return batch;
    }

    int timeout_ms(Clock::time_point now) const {
        if (pending.empty()) return -1;
        auto next = Clock::time_point::max();
        for (const auto& item : pending) next = std::min(next, std::min(item.first, item.last) + debounce);
        if (next <= now) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout_ms(Clock::now()));
            if (ready < 0 && errno != EINTR) {
                callback(WatchError{WatchErrorKind::Io, std::strerror(errno), {}});
                return;
            }
            if (fds[0].revents != 0) return;
            if (ready > 0 && fds[1].revents != 0) {
                std::optional<WatchError> error;
                const auto changed = read_events(error);
                const auto now = Clock::now();
                for (const auto& path : changed) touch(path, now);
                if (error) callback(std::move(*error));
            }
            auto batch = due(Clock::now());
            if (!batch.empty()) {
                RUV_DEBUG(debouncer_target, "Delivering {} event(s)", batch.size());
                callback(std::move(batch));
            }
        }
    }

    void thread_entry() {
        try {
            run();
        } catch (const ThreadStop&) {
            RUV_DEBUG(watcher_target, "Watcher thread stopped");
        } catch (const std::exception& error) {
            RUV_ERROR(watcher_target, "Watcher thread stopped: {}", error.what());
        }
    }
};

std::variant<std::unique_ptr<FileWatcher>, WatchError> FileWatcher::create(std::chrono::milliseconds debounce,
                                                                           DebounceCallback callback) {
    if (debounce.count() < 0)
        return WatchError{WatchErrorKind::InvalidConfig, fmt::format("PreciseEvents({})", debounce.count()), {}};
    auto state = std::make_unique<State>();
    state->debounce = debounce;
    state->callback = std::move(callback);
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) return WatchError{WatchErrorKind::Io, std::strerror(errno), {}};
    state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->stop_fd < 0) return WatchError{WatchErrorKind::Io, std::strerror(errno), {}};
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->thread_entry(); });
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileWatcher::~FileWatcher() {
    const std::uint64_t one = 1;
    while (::write(state_->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (state_->thread.joinable()) state_->thread.join();
    RUV_DEBUG(watcher_target, "Stopped watching");
}

std::optional<WatchError> FileWatcher::watch(const std::filesystem::path& path, RecursiveMode mode) {
    std::filesystem::path absolute = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return WatchError{WatchErrorKind::Io, ec.message(), {path}};
        absolute = cwd / path;
    }
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0) return os_error(errno, absolute);
    if (S_ISDIR(info.st_mode)) {
        if (mode == RecursiveMode::Recursive) return state_->add_tree(absolute);
        return state_->add_folder(absolute, nullptr, absolute, false);
    }
    const std::string name = absolute.filename().native();
    return state_->add_folder(absolute.parent_path(), &name, absolute, false);
}

}  // namespace ruv::platform
