/*
 * Watches files and folders through one inotify descriptor and turns its raw events into
 * debounced, per-path deliveries on a worker thread. FileWatcher::watch runs on the caller's
 * thread and registers folder watches through State::add_folder and add_tree. The worker, started
 * by create, polls the inotify descriptor and an eventfd that exists only to stop it. read_events
 * maps each event to the paths that were asked for, and re-watches folders that went away once
 * they return, by watching their nearest existing ancestor meanwhile. touch and due then turn
 * those paths into Settled or Continuing events. The mutex guards folders, lost and ancestors,
 * which both threads use; pending belongs to the worker alone.
 */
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
#include <set>
#include <thread>
#include <unordered_map>

#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"

namespace ruv::platform {
namespace {

// Log targets, so the watcher's events and the debouncer's decisions can be filtered separately.
constexpr std::string_view watcher_target = "ruv::platform::file_watcher";
constexpr std::string_view debouncer_target = "ruv::platform::debouncer";

// The folder is watched, never the file: a watch on the file's inode dies with
// the first editor that saves by renaming a temporary file over it.
constexpr std::uint32_t folder_mask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using Clock = std::chrono::steady_clock;

// Missing-path errors become PathNotFound and ENOSPC becomes MaxFilesWatch, both without a
// message; ENOSPC is what inotify_add_watch gives at the per-user watch limit. Any other errno is
// Io with the system's text.
WatchError os_error(int error, const std::filesystem::path& path) {
    if (error == ENOENT || error == ENOTDIR) return {WatchErrorKind::PathNotFound, {}, {path}};
    if (error == ENOSPC) return {WatchErrorKind::MaxFilesWatch, {}, {path}};
    return {WatchErrorKind::Io, std::strerror(error), {path}};
}

}  // namespace

// Generic and Io show their message as it is; the other kinds use fixed text, with InvalidConfig
// adding its message after the colon.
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
    // The named paths are listed comma-separated inside brackets; nothing is appended when there
    // are none.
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

// The State is owned by FileWatcher, while the worker thread holds only a raw pointer to it. It
// outlives the thread because ~FileWatcher joins the thread before state_ is destroyed.
struct FileWatcher::State {
    // One inotify watch on a folder, and what was asked of it.
    struct FolderWatch {
        // The path inotify was given; it is set only by the first add for a wd, so a later add
        // reaching the same inode through another path keeps this one.
        std::filesystem::path folder;
        // file name -> the paths reported for it (one per way it was asked for)
        std::map<std::string, std::vector<std::filesystem::path>> files;
        // the folder's own paths, when the folder itself is watched
        std::vector<std::filesystem::path> whole;
        // Once true it stays true: add_folder and merge only OR it in.
        bool recursive = false;
    };
    // A watched folder that went away: kept until its path names a folder again.
    struct LostFolder {
        FolderWatch watch;
        int waiting_wd = -1;      // the nearest existing ancestor's watch; -1 after an error
        std::string waiting_for;  // the name in that ancestor that leads back to the folder
    };
    // One path waiting to be delivered; first restarts whenever a Continuing event is sent for it.
    struct Pending {
        std::filesystem::path path;
        Clock::time_point first;  // start of the current run of changes
        Clock::time_point last;
    };

    // Both stay -1 until create opens them, so ~State closes only what was actually opened.
    int inotify_fd = -1;
    int stop_fd = -1;
    // create rejects only negative values; with zero, every touched path is Settled at the next
    // due call.
    std::chrono::milliseconds debounce{};
    DebounceCallback callback;

    std::mutex mutex;  // guards the three tables (watch() on the caller's thread, events on the worker)
    std::unordered_map<int, FolderWatch> folders;
    std::map<std::filesystem::path, LostFolder> lost;
    // Watches on ancestors of lost folders; a wd may also be an armed folder's
    // (one inode, one wd), which is why both use folder_mask.
    std::unordered_map<int, std::filesystem::path> ancestors;

    std::vector<Pending> pending;  // worker thread only
    std::thread thread;

    // Runs after the thread has been joined, so the worker can no longer be polling these
    // descriptors.
    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // The kernel returns the existing wd for an inode that is already watched, so requests on one
    // folder share one entry. Example: watch("/d/a.txt") then watch("/d") leave wd's entry with
    // files {"a.txt": ["/d/a.txt"]} and whole ["/d"]. A repeated request adds no duplicate path,
    // and a failed add leaves the tables untouched.
    std::optional<WatchError> add_folder(const std::filesystem::path& folder, const std::string* file_name,
                                         const std::filesystem::path& reported, bool recursive) {
        // Locked before adding: the worker must not drop this wd as an idle ancestor in between.
        std::lock_guard lock(mutex);
        const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), folder_mask);
        if (wd < 0) return os_error(errno, reported);
        FolderWatch& entry = folders[wd];
        if (entry.folder.empty()) entry.folder = folder;
        auto& paths = file_name != nullptr ? entry.files[*file_name] : entry.whole;
        if (std::find(paths.begin(), paths.end(), reported) == paths.end()) paths.push_back(reported);
        entry.recursive = entry.recursive || recursive;
        RUV_DEBUG(watcher_target, "Watching {} (folder {}, watch {})", ruv::debug_text(reported),
                  ruv::debug_text(folder), wd);
        return std::nullopt;
    }

    // Watches root and then every sub-folder under it, each reported as its own path. Unreadable
    // folders are skipped, and an iteration error silently ends the walk with success. The first
    // add_folder failure is returned at once, and the watches added before it stay in place.
    std::optional<WatchError> add_tree(const std::filesystem::path& root) {
        if (auto error = add_folder(root, nullptr, root, true)) return error;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code dir_ec;
            // is_directory follows symlinks, so without this check a symlinked folder would be
            // watched.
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

    // Keeps the order of into and skips paths already in it.
    static void append_new(std::vector<std::filesystem::path>& into, const std::vector<std::filesystem::path>& from) {
        for (const auto& path : from)
            if (std::find(into.begin(), into.end(), path) == into.end()) into.push_back(path);
    }

    static void merge(FolderWatch& into, const FolderWatch& from) {
        if (into.folder.empty()) into.folder = from.folder;
        for (const auto& [name, paths] : from.files) append_new(into.files[name], paths);
        append_new(into.whole, from.whole);
        into.recursive = into.recursive || from.recursive;
    }

    // A sub-folder found by a recursive watch comes back through its parent's
    // tree like any new sub-folder; remembering it would keep every deleted one.
    bool returns_with_parent(const FolderWatch& entry) const {
        if (!entry.recursive || !entry.files.empty() || entry.whole != std::vector{entry.folder}) return false;
        const auto parent = entry.folder.parent_path();
        return std::any_of(folders.begin(), folders.end(),
                           [&](const auto& item) { return item.second.recursive && item.second.folder == parent; });
    }

    // The kernel's watch `wd` is gone: its folder is lost, and the lost folders
    // that waited on it must find another ancestor. Mutex held.
    void watch_ended(int wd, std::set<std::filesystem::path>& rearm) {
        // Merging into lost[folder] instead of assigning keeps the requests of any earlier lost
        // entry for the same path.
        if (const auto armed = folders.find(wd); armed != folders.end()) {
            FolderWatch entry = std::move(armed->second);
            folders.erase(armed);
            if (!returns_with_parent(entry)) {
                merge(lost[entry.folder].watch, entry);
                rearm.insert(entry.folder);
            }
        }
        // Lost folders that waited on this ancestor are queued for rearm, which climbs to a new
        // existing ancestor.
        if (ancestors.erase(wd) > 0)
            for (auto& [folder, entry] : lost)
                if (entry.waiting_wd == wd) {
                    entry.waiting_wd = -1;
                    rearm.insert(folder);
                }
    }

    // Watches a lost folder again if it is back, else waits for it in its nearest
    // existing ancestor. Mutex held.
    void rearm(const std::filesystem::path& folder, std::vector<std::filesystem::path>& changed,
               std::vector<std::filesystem::path>& new_subfolders, std::optional<WatchError>& error) {
        const auto found = lost.find(folder);
        if (found == lost.end()) return;
        LostFolder& entry = found->second;
        // Reset first, so every early return below leaves the folder waiting on nothing until
        // something triggers another rearm.
        entry.waiting_wd = -1;
        std::vector<std::filesystem::path> chain{folder};  // the folder, then its ancestors tried
        int wd;
        // Climbs toward the root until a watch succeeds; only missing-path errors keep climbing.
        // Any other error, or reaching the root (its parent_path is itself), reports an error and
        // leaves the folder in lost. Example: lost /a/b/c with only /a existing gives chain
        // [/a/b/c, /a/b, /a] and wd for /a.
        while ((wd = ::inotify_add_watch(inotify_fd, chain.back().c_str(), folder_mask)) < 0) {
            const int failure = errno;
            auto up = chain.back().parent_path();
            if ((failure != ENOENT && failure != ENOTDIR) || up == chain.back()) {
                error = os_error(failure, chain.back());
                return;
            }
            chain.push_back(std::move(up));
        }
        // Each lower watch is tried only once the one above is in place, so a
        // folder created in between still arrives as an event.
        for (std::size_t i = chain.size() - 1; i > 0; --i) {
            // try_emplace keeps the first path recorded for a wd. Continuing the example: /a is
            // recorded, then /a/b fails, so the folder waits on /a's wd for the name "b".
            ancestors.try_emplace(wd, chain[i]);
            const int lower = ::inotify_add_watch(inotify_fd, chain[i - 1].c_str(), folder_mask);
            if (lower < 0) {
                const int failure = errno;
                // A missing path is the normal way to end up waiting; any other failure is
                // reported as well, but the folder still waits on wd.
                if (failure != ENOENT && failure != ENOTDIR) error = os_error(failure, chain[i - 1]);
                entry.waiting_wd = wd;
                entry.waiting_for = chain[i - 1].filename().native();
                RUV_DEBUG(watcher_target, "Watched folder {} is missing: waiting in {} (watch {})",
                          ruv::debug_text(folder), ruv::debug_text(chain[i]), wd);
                return;
            }
            // The step succeeded, so the next level down is tried. Intermediate ancestors left
            // behind are removed by drop_idle_ancestors, which read_events calls after these
            // rearms.
            wd = lower;
        }
        RUV_DEBUG(watcher_target, "Watching {} again (watch {})", ruv::debug_text(folder), wd);
        const FolderWatch& back = entry.watch;
        std::error_code ec;
        // Only files that exist now are reported; symlink_status counts a dangling symlink as
        // present, and an entry whose status can't be read counts as absent.
        for (const auto& [name, paths] : back.files)
            if (std::filesystem::exists(std::filesystem::symlink_status(folder / name, ec)))
                changed.insert(changed.end(), paths.begin(), paths.end());
        // Each whole-folder path is reported, plus every current entry joined under it. Example:
        // whole [/r] with entries x and y gives /r, /r/x and /r/y. Sub-folders of a recursive
        // watch are queued for add_tree.
        if (!back.whole.empty()) {
            changed.insert(changed.end(), back.whole.begin(), back.whole.end());
            for (auto it = std::filesystem::directory_iterator(folder, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                for (const auto& whole : back.whole) changed.push_back(whole / it->path().filename());
                std::error_code dir_ec;
                if (back.recursive && it->is_directory(dir_ec) && !it->is_symlink(dir_ec))
                    new_subfolders.push_back(it->path());
            }
        }
        // Merged, not assigned, because the new wd may already belong to an armed entry on the
        // same inode. The merge must come before the erase, since back refers into the lost
        // element.
        merge(folders[wd], back);
        lost.erase(found);
    }

    // Ancestor watches no lost folder waits on any more. Mutex held.
    void drop_idle_ancestors() {
        // A wd that is also an armed folder's stays with the kernel; only its ancestor role is
        // dropped.
        for (auto it = ancestors.begin(); it != ancestors.end();) {
            const int wd = it->first;
            if (std::any_of(lost.begin(), lost.end(), [&](const auto& item) { return item.second.waiting_wd == wd; })) {
                ++it;
                continue;
            }
            if (!folders.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
            it = ancestors.erase(it);
        }
    }

    // Raw inotify events -> changed watched paths.
    std::vector<std::filesystem::path> read_events(std::optional<WatchError>& error) {
        std::vector<std::filesystem::path> changed;
        std::vector<std::filesystem::path> new_subfolders;
        // The kernel never splits an event across reads, so each read holds whole events.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                // Because the descriptor is non-blocking, EAGAIN is the normal end of the drain;
                // other errors are recorded and also end it.
                if (errno != EAGAIN) error = WatchError{WatchErrorKind::Io, std::strerror(errno), {}};
                break;
            }
            if (got == 0) break;
            std::lock_guard lock(mutex);
            std::set<std::filesystem::path> to_rearm;
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // The overflow event carries no usable wd, so every watched path is reported and
                // every lost folder is retried.
                if (event->mask & IN_Q_OVERFLOW) {
                    RUV_WARN(watcher_target, "Event queue overflowed: every watched path counts as changed");
                    for (const auto& [wd, entry] : folders) all_paths(entry, changed);
                    // The lost events may have included a lost folder's return.
                    for (const auto& [folder, entry] : lost) to_rearm.insert(folder);
                    continue;
                }
                const auto found = folders.find(event->wd);
                const bool ancestor = ancestors.contains(event->wd);
                // Events for a wd in neither table, such as one already removed, are skipped.
                if (found == folders.end() && !ancestor) continue;
                // The kernel sends IN_IGNORED once a watch is gone, for example after its folder
                // was deleted or inotify_rm_watch was called.
                if (event->mask & IN_IGNORED) {
                    if (found != folders.end())
                        RUV_DEBUG(watcher_target, "Watch of {} ended", ruv::debug_text(found->second.folder));
                    watch_ended(event->wd, to_rearm);
                    continue;
                }
                // After a delete, only the paths are reported here; the IN_IGNORED that follows
                // moves the folder to lost. A move is ended here at once.
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    if (found != folders.end()) {
                        RUV_DEBUG(watcher_target, "Watched folder {} went away",
                                  ruv::debug_text(found->second.folder));
                        all_paths(found->second, changed);
                    }
                    // A moved folder's watch follows it to its new name: the path
                    // is watched afresh instead.
                    if (event->mask & IN_MOVE_SELF) {
                        ::inotify_rm_watch(inotify_fd, event->wd);
                        watch_ended(event->wd, to_rearm);
                    }
                    continue;
                }
                // Nameless events concern the watched folder itself, which whole-folder paths
                // already stand for only through named entries.
                if (event->len == 0) continue;
                const std::string name(event->name);
                // A wd can be both an ancestor and an armed folder, so after the rearm check,
                // processing goes on to the folder's own paths.
                if (ancestor)
                    for (const auto& [folder, entry] : lost)
                        if (entry.waiting_wd == event->wd && entry.waiting_for == name) to_rearm.insert(folder);
                if (found == folders.end()) continue;
                FolderWatch& entry = found->second;
                RUV_TRACE(watcher_target, "Event 0x{:x} on {}", event->mask, ruv::debug_text(entry.folder / name));
                // Example: files {"a.txt": ["/d/a.txt"]} plus whole ["/d"] yield /d/a.txt twice;
                // touch keeps a single pending entry for it.
                if (const auto file = entry.files.find(name); file != entry.files.end())
                    changed.insert(changed.end(), file->second.begin(), file->second.end());
                for (const auto& whole : entry.whole) changed.push_back(whole / name);
                if (entry.recursive && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                    new_subfolders.push_back(entry.folder / name);
            }
            // Rearms run after the whole read, so every IN_IGNORED in it has already updated the
            // tables.
            for (const auto& folder : to_rearm) rearm(folder, changed, new_subfolders, error);
            drop_idle_ancestors();
        }
        for (const auto& folder : new_subfolders)
            if (auto failed = add_tree(folder)) error = std::move(failed);
        return changed;
    }

    // For a path already pending, only last moves, so first still marks the start of the run; a
    // new path goes to the end, which keeps first-change order.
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
                // Moving the path out is fine because the element is erased on the next line.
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

    // -1 makes poll wait until an event or a stop arrives. After a Continuing event first can be
    // later than last, so both deadlines are covered by the earlier one. Rounding up keeps poll
    // from waking just before a deadline and spinning: a 2.3 ms wait becomes 3.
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
            // The eventfd is never read, so once signalled it stays readable, and any paths still
            // pending are dropped.
            if (fds[0].revents != 0) return;
            if (ready > 0 && fds[1].revents != 0) {
                std::optional<WatchError> error;
                const auto changed = read_events(error);
                const auto now = Clock::now();
                for (const auto& path : changed) touch(path, now);
                if (error) callback(std::move(*error));
            }
            // due runs on every wake, timeouts included, which is how paths settle without new
            // events.
            auto batch = due(Clock::now());
            if (!batch.empty()) {
                RUV_DEBUG(debouncer_target, "Delivering {} event(s)", batch.size());
                callback(std::move(batch));
            }
        }
    }

    // A ThreadStop from fatal on this thread, or a std::exception from the callback, ends only
    // this thread.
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

// A negative debounce is rejected, with its count as the message. If opening a descriptor fails,
// destroying state closes whatever was opened; no thread has started yet.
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
    // The thread starts last, so every field is set before the worker reads it.
    state->thread = std::thread([raw] { raw->thread_entry(); });
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Writing to the eventfd makes it readable and wakes poll, and the write is retried on EINTR; the
// join waits for any callback in progress.
FileWatcher::~FileWatcher() {
    const std::uint64_t one = 1;
    while (::write(state_->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (state_->thread.joinable()) state_->thread.join();
    RUV_DEBUG(watcher_target, "Stopped watching");
}

// A relative path is joined to the working directory without canonicalising, so reported paths
// keep any "." or ".." as given. stat follows symlinks, so a link to a folder is watched as that
// folder. A file is watched through its parent folder plus its name.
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
