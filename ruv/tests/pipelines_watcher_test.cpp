// The debounced file watcher on real files, and the store's watch callback
// posting through a real event-loop proxy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ruv/src/app/user_event.hpp"
#include "ruv/src/graphics/pipeline_store.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/file_watcher.hpp"
#include "ruv/tests/support/log_capture.hpp"
#include "ruv/tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruv::platform::DebouncedEvent;
using ruv::platform::DebouncedEventKind;
using ruv::platform::DebounceResult;
using ruv::platform::FileWatcher;
using ruv::platform::RecursiveMode;
using ruv::platform::WatchError;
using ruv::platform::WatchErrorKind;
using Clock = std::chrono::steady_clock;

using ruv::testing::TempDir;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement. Each call is
// therefore one complete open, truncate, write and close, which the watcher sees as a single save.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every delivery, with the time it arrived.
class Collector {
public:
    // Each callback invocation is stored with its arrival time on the steady clock, so tests can
    // measure latency and order against times taken on the test thread.
    struct Delivery {
        Clock::time_point at;
        DebounceResult result;
    };

    // The lambda captures this, so the collector must outlive any watcher that calls it. The tests
    // declare the watcher after the collector, so the watcher is destroyed first.
    ruv::platform::DebounceCallback callback() {
        return [this](DebounceResult result) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({Clock::now(), std::move(result)});
            // Notifying while holding the lock wakes wait_settled, which rechecks its count after
            // every delivery.
            changed_.notify_all();
        };
    }

    // Returns a copy taken under the lock, so callers can scan it while the watcher thread keeps
    // appending.
    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        deliveries_.clear();
    }

    // Settled events for `path` so far, with their arrival times.
    std::vector<Clock::time_point> settled(const fs::path& path) const {
        std::vector<Clock::time_point> out;
        // Error deliveries are skipped. A batch holding two Settled entries for the same path adds
        // two equal time points, so duplicates inside one delivery count twice.
        for (const auto& d : deliveries())
            if (const auto* batch = std::get_if<std::vector<DebouncedEvent>>(&d.result))
                for (const auto& e : *batch)
                    if (e.kind == DebouncedEventKind::Settled && e.path == path) out.push_back(d.at);
        return out;
    }
    std::size_t event_count() const {
        // Counts every event of every kind for any path, skipping errors. It is used to prove that
        // nothing at all was reported.
        std::size_t n = 0;
        for (const auto& d : deliveries())
            if (const auto* batch = std::get_if<std::vector<DebouncedEvent>>(&d.result)) n += batch->size();
        return n;
    }

    // Waits until `path` has settled `count` times (or the time runs out).
    bool wait_settled(const fs::path& path, std::size_t count, std::chrono::milliseconds limit = 15000ms) {
        // The deadline is fixed once, so deliveries for other paths wake the loop without
        // extending the total wait.
        const auto until = Clock::now() + limit;
        while (settled(path).size() < count) {
            // The lock is taken only inside the loop because settled() locks the same
            // non-recursive mutex through deliveries().
            std::unique_lock lock(mutex_);
            if (changed_.wait_until(lock, until) == std::cv_status::timeout) break;
        }
        // Recounts after the loop, so a delivery that lands just as the wait times out still
        // counts.
        return settled(path).size() >= count;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// A creation error is recorded as a non-fatal failure. std::get then throws
// std::bad_variant_access, so the test does not go on with a null watcher. The 250 ms default is
// the debounce that the timing bounds below are set against.
std::unique_ptr<FileWatcher> make_watcher(Collector& collector, std::chrono::milliseconds debounce = 250ms) {
    auto created = FileWatcher::create(debounce, collector.callback());
    if (auto* error = std::get_if<WatchError>(&created)) ADD_FAILURE() << error->text();
    return std::move(std::get<std::unique_ptr<FileWatcher>>(created));
}

// Ways editors and tools save a file.
struct EditStyle {
    const char* name;
    // The round number goes into the written text, so successive saves differ in content where the
    // style writes content.
    void (*save)(const fs::path& file, int round);
};

void in_place(const fs::path& file, int round) { write_file(file, "in place " + std::to_string(round)); }

// The temp file sits in the same folder under a different name, so the rename stays within one
// filesystem and replaces the watched name in one step.
void temp_and_rename(const fs::path& file, int round) {
    const fs::path temp = file.parent_path() / (".~" + file.filename().string() + ".tmp");
    write_file(temp, "renamed over " + std::to_string(round));
    fs::rename(temp, file);
}

// A fatal assertion inside a void helper only returns from the helper; the calling test carries on
// with its own checks.
void sed_in_place(const fs::path& file, int round) {
    const std::string command = "sed -i 's/.*/sed " + std::to_string(round) + "/' '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// The pause leaves the path absent for a moment before the file is created again under the same
// name.
void delete_and_recreate(const fs::path& file, int round) {
    fs::remove(file);
    std::this_thread::sleep_for(20ms);
    write_file(file, "recreated " + std::to_string(round));
}

// Odd rounds restrict the mode to owner read and write, even rounds grant all permissions, so
// consecutive rounds always change the mode. The content is never touched.
void attributes_only(const fs::path& file, int round) {
    fs::permissions(file, round % 2 ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::all);
}

// Each entry is run by EveryEditStyleSettlesOncePerSaveEveryTime against a fresh file and watcher.
const EditStyle edit_styles[] = {
    {"in place", in_place},
    {"temp file renamed over", temp_and_rename},
    {"sed -i", sed_in_place},
    {"delete and re-create", delete_and_recreate},
    {"attributes", attributes_only},
};

TEST(FileWatcher, EveryEditStyleSettlesOncePerSaveEveryTime) {
    ruv::testing::LogCapture::install();
    // Each style gets its own folder, collector and watcher, so settled counts start from zero.
    for (const auto& style : edit_styles) {
        TempDir dir;
        const fs::path file = dir.path() / "shader.comp";
        write_file(file, "start");
        Collector collector;
        auto watcher = make_watcher(collector);
        // watch returns an error value that is empty on success, hence ASSERT_FALSE.
        ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
        for (int round = 1; round <= 3; ++round) {
            style.save(file, round);
            // Counts are cumulative: after round N exactly N Settled events are expected. The 350
            // ms pause is longer than the 250 ms debounce, so a second settle from the same save
            // would show up before the count is checked.
            EXPECT_TRUE(collector.wait_settled(file, round)) << style.name << " round " << round;
            // Nothing more for this save.
            std::this_thread::sleep_for(350ms);
            EXPECT_EQ(collector.settled(file).size(), static_cast<std::size_t>(round)) << style.name;
        }
    }
}

TEST(FileWatcher, ABurstOfWritesSettlesOnceAfterTheLastWrite) {
    TempDir dir;
    const fs::path file = dir.path() / "burst.comp";
    write_file(file, "0");
    Collector collector;
    auto watcher = make_watcher(collector);
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    Clock::time_point last_write;
    // Ten writes 50 ms apart last about 500 ms, twice the debounce. Every gap is shorter than 250
    // ms, so the quiet period never runs out until the writes stop.
    for (int i = 0; i < 10; ++i) {
        write_file(file, std::to_string(i));
        last_write = Clock::now();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(collector.wait_settled(file, 1));
    std::this_thread::sleep_for(400ms);
    const auto settled = collector.settled(file);
    ASSERT_EQ(settled.size(), 1u);
    // The burst outlasted the debounce time: it showed as still changing meanwhile.
    bool continuing = false;
    for (const auto& d : collector.deliveries())
        if (const auto* batch = std::get_if<std::vector<DebouncedEvent>>(&d.result))
            for (const auto& e : *batch) continuing |= e.kind == DebouncedEventKind::Continuing;
    EXPECT_TRUE(continuing);
    // Trailing edge: settled only once the writes stopped (loose bounds, not a timing target).
    EXPECT_GE(settled[0] - last_write, 200ms);
    EXPECT_LT(settled[0] - last_write, 2000ms);
}

TEST(FileWatcher, SettlesAboutTheDebounceTimeAfterASave) {
    TempDir dir;
    const fs::path file = dir.path() / "latency.comp";
    write_file(file, "0");
    Collector collector;
    auto watcher = make_watcher(collector);
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    // The time is taken before the write, so the measured latency covers the whole save. The 240
    // ms bound allows 10 ms of slack under the 250 ms debounce.
    const auto saved = Clock::now();
    write_file(file, "1");
    ASSERT_TRUE(collector.wait_settled(file, 1));
    const auto latency = collector.settled(file)[0] - saved;
    EXPECT_GE(latency, 240ms);
    EXPECT_LT(latency, 2000ms);
}

TEST(FileWatcher, OtherFilesInTheFolderAreNotReported) {
    TempDir dir;
    const fs::path file = dir.path() / "watched.comp";
    const fs::path other = dir.path() / "other.comp";
    // A name that merely ends in the watched file's name checks that matching uses the whole path,
    // not a suffix.
    const fs::path prefixed = dir.path() / "xwatched.comp";
    write_file(file, "0");
    Collector collector;
    auto watcher = make_watcher(collector);
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    write_file(other, "1");
    write_file(prefixed, "1");
    fs::rename(other, dir.path() / "renamed.comp");
    fs::remove(prefixed);
    // 700 ms is well over two debounce periods, long enough for any stray event to have been
    // delivered.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(collector.event_count(), 0u);
}

TEST(FileWatcher, TwoFilesSavedTogetherAreBothSettled) {
    TempDir dir;
    const fs::path a = dir.path() / "a.comp";
    const fs::path b = dir.path() / "b.comp";
    write_file(a, "0");
    write_file(b, "0");
    Collector collector;
    auto watcher = make_watcher(collector);
    ASSERT_FALSE(watcher->watch(a, RecursiveMode::Recursive));
    ASSERT_FALSE(watcher->watch(b, RecursiveMode::Recursive));
    // The two saves follow each other at once, so they may share a batch. Each path must still get
    // its own Settled entry.
    write_file(a, "1");
    write_file(b, "1");
    EXPECT_TRUE(collector.wait_settled(a, 1));
    EXPECT_TRUE(collector.wait_settled(b, 1));
}

TEST(FileWatcher, RelativePathsAreReportedJoinedToTheWorkingDirectory) {
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    write_file(dir.path() / "src" / "x.comp", "0");
    const fs::path previous = fs::current_path();
    // The working directory changes only around the watch calls and is restored before any
    // assertion can return early from the test.
    fs::current_path(dir.path());
    Collector collector;
    auto watcher = make_watcher(collector);
    // Both spellings name the same file and are watched as two separate paths.
    const auto plain = watcher->watch("src/x.comp", RecursiveMode::Recursive);
    const auto dotted = watcher->watch("./src/x.comp", RecursiveMode::Recursive);
    fs::current_path(previous);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(dotted);
    write_file(dir.path() / "src" / "x.comp", "1");
    // Each spelling is reported in its own absolute form.
    EXPECT_TRUE(collector.wait_settled(dir.path() / "src/x.comp", 1));
    EXPECT_TRUE(collector.wait_settled(dir.path() / "./src/x.comp", 1));
}

TEST(FileWatcher, AWatchedFolderReportsItsEntries) {
    TempDir dir;
    fs::create_directories(dir.path() / "shaders" / "deep");
    Collector collector;
    auto watcher = make_watcher(collector);
    // The folder is watched recursively, so files created after the watch began are reported,
    // including those in its existing subfolder.
    ASSERT_FALSE(watcher->watch(dir.path() / "shaders", RecursiveMode::Recursive));
    write_file(dir.path() / "shaders" / "new.comp", "1");
    write_file(dir.path() / "shaders" / "deep" / "inner.comp", "1");
    EXPECT_TRUE(collector.wait_settled(dir.path() / "shaders" / "new.comp", 1));
    EXPECT_TRUE(collector.wait_settled(dir.path() / "shaders" / "deep" / "inner.comp", 1));
}

TEST(FileWatcher, PathsThatNameNothingAreRefused) {
    TempDir dir;
    Collector collector;
    auto watcher = make_watcher(collector);
    const fs::path missing = dir.path() / "missing.comp";
    const auto error = watcher->watch(missing, RecursiveMode::Recursive);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WatchErrorKind::PathNotFound);
    // The text is the kind's fixed message followed by " about [" and the quoted path.
    EXPECT_EQ(error->text(), "No path was found. about [\"" + missing.string() + "\"]");
    // A missing parent folder gives the same kind as a missing file.
    const auto in_missing_folder = watcher->watch(dir.path() / "nowhere" / "x.comp", RecursiveMode::Recursive);
    ASSERT_TRUE(in_missing_folder);
    EXPECT_EQ(in_missing_folder->kind, WatchErrorKind::PathNotFound);
}

TEST(FileWatcher, QueueOverflowCountsAsEveryWatchedPathChanged) {
    TempDir dir;
    const fs::path watched = dir.path() / "watched.comp";
    const fs::path noisy = dir.path() / "noise.txt";
    write_file(watched, "0");
    write_file(noisy, "0");
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> first{true};
    std::atomic<bool> blocked{false};
    Collector collector;
    auto inner = collector.callback();
    // The wrapper captures gate, first and blocked by reference. The watcher is declared after
    // them, so it is destroyed before they are.
    auto created = FileWatcher::create(50ms, [&](DebounceResult result) {
        // The first delivery blocks the worker so the kernel queue fills up.
        if (first.exchange(false)) {
            blocked = true;
            std::lock_guard wait(gate);
        }
        inner(std::move(result));
    });
    auto watcher = std::move(std::get<std::unique_ptr<FileWatcher>>(created));
    // The folder watch makes writes to noise.txt count as events, while only watched.comp is
    // checked for the outcome.
    ASSERT_FALSE(watcher->watch(watched, RecursiveMode::NonRecursive));
    ASSERT_FALSE(watcher->watch(dir.path(), RecursiveMode::NonRecursive));
    write_file(noisy, "first");
    // Waits up to about 5 s for the worker to be parked inside the callback before the flood
    // starts.
    for (int i = 0; i < 500 && !blocked; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(blocked);
    long queued_max = 16384;
    // When the file cannot be read, the extraction leaves the 16384 fallback in place.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued_max;
    // Modify then close-write: no two neighbours alike, so the kernel cannot merge them.
    for (long i = 0; i < queued_max / 2 + 100; ++i) {
        const int fd = ::open(noisy.c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    // Releases the worker, which then drains the backlog and meets the overflow.
    hold.unlock();
    // Draining the queue's worth of events first can take long under sanitizers.
    EXPECT_TRUE(collector.wait_settled(watched, 1, 60000ms));
}

TEST(FileWatcher, ErrorTexts) {
    struct Case {
        WatchError error;
        std::string expected;
    };
    // With no paths, the text is the message alone. With paths, " about [" follows, each path in
    // double quotes separated by ", ", with inner quotes escaped by a backslash: /b"c becomes
    // "/b\"c". InvalidConfig prefixes its detail, while Generic and Io use the detail as given.
    const Case cases[] = {
        {{WatchErrorKind::PathNotFound, {}, {}}, "No path was found."},
        {{WatchErrorKind::WatchNotFound, {}, {}}, "No watch was found."},
        {{WatchErrorKind::InvalidConfig, "PreciseEvents(true)", {}}, "Invalid configuration: PreciseEvents(true)"},
        {{WatchErrorKind::Generic, "something broke", {}}, "something broke"},
        {{WatchErrorKind::Io, "Permission denied", {"/a/b"}}, "Permission denied about [\"/a/b\"]"},
        {{WatchErrorKind::MaxFilesWatch, {}, {"/a", "/b\"c"}}, "OS file watch limit reached. about [\"/a\", \"/b\\\"c\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.expected);
}

TEST(FileWatcher, AStopOnTheWorkerEndsOnlyThatThread) {
    TempDir dir;
    const fs::path file = dir.path() / "x.comp";
    write_file(file, "0");
    std::atomic<int> calls{0};
    auto created = FileWatcher::create(50ms, [&](DebounceResult) {
        ++calls;
        ruv::fatal("stop on the watcher thread");
    });
    auto watcher = std::move(std::get<std::unique_ptr<FileWatcher>>(created));
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    write_file(file, "1");
    // Polls for up to about 2 s for the first delivery.
    for (int i = 0; i < 100 && calls == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);
    // Written after the callback stopped the worker; the check below expects no second call.
    write_file(file, "2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 1);  // the thread is gone, the process goes on
    watcher.reset();
}

TEST(FileWatcher, DestructionJoinsWithChangesStillPending) {
    TempDir dir;
    const fs::path file = dir.path() / "x.comp";
    write_file(file, "0");
    Collector collector;
    // The 10 s debounce keeps the change pending for the whole test.
    auto watcher = make_watcher(collector, 10s);
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    write_file(file, "1");
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    // Destruction must return well before the 10 s quiet period ends, and the pending change must
    // never be delivered.
    watcher.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(collector.event_count(), 0u);
}

// Every inotify watch this process holds (the tests run one watcher at a time).
std::size_t inotify_watch_count() {
    std::size_t count = 0;
    // Each fdinfo entry of an inotify descriptor holds one "inotify wd:" line per watch. Other
    // descriptors, including the one this iterator opens, have none.
    for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(fd.path());
        // rfind with position 0 matches only at the start of the line, so this tests for the
        // prefix.
        for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
}

// Copies a whole folder tree. The folder-return cases use it to keep a backup and to bring the
// folder back.
void copy_tree(const fs::path& from, const fs::path& to) { fs::copy(from, to, fs::copy_options::recursive); }

// Ways the folder src/shaders (holding a.comp and b.comp) below `root` goes
// away and comes back.
struct FolderReturn {
    const char* name;
    // Both steps take the TempDir root. gone removes or moves the folder, and back restores it.
    void (*gone)(const fs::path& root);
    void (*back)(const fs::path& root);
};

const FolderReturn folder_returns[] = {
    {"deleted, then copied back",
     [](const fs::path& root) {
         // The backup lies outside src, so it survives even the cases that delete src itself.
         copy_tree(root / "src/shaders", root / "backup");
         fs::remove_all(root / "src/shaders");
     },
     [](const fs::path& root) { copy_tree(root / "backup", root / "src/shaders"); }},
    {"deleted, re-created empty, files written later",
     [](const fs::path& root) { fs::remove_all(root / "src/shaders"); },
     [](const fs::path& root) {
         // The pause is longer than the debounce, so the empty folder settles before its files
         // appear.
         fs::create_directory(root / "src/shaders");
         std::this_thread::sleep_for(300ms);
         write_file(root / "src/shaders/a.comp", "later");
         write_file(root / "src/shaders/b.comp", "later");
     }},
    {"deleted with its parent, then copied back",
     [](const fs::path& root) {
         copy_tree(root / "src", root / "backup");
         fs::remove_all(root / "src");
     },
     [](const fs::path& root) { copy_tree(root / "backup", root / "src"); }},
    {"parent re-created and deleted again before the copy comes back",
     [](const fs::path& root) {
         copy_tree(root / "src", root / "backup");
         fs::remove_all(root / "src");
     },
     [](const fs::path& root) {
         // The parent exists only briefly, holding just a neighbouring name, before it is removed
         // again.
         fs::create_directories(root / "src/shaders.tmp");
         std::this_thread::sleep_for(200ms);
         fs::remove_all(root / "src");
         std::this_thread::sleep_for(200ms);
         copy_tree(root / "backup", root / "src");
     }},
    {"moved away and back",
     [](const fs::path& root) { fs::rename(root / "src/shaders", root / "src/shaders.away"); },
     [](const fs::path& root) { fs::rename(root / "src/shaders.away", root / "src/shaders"); }},
    {"moved away, a new folder renamed into its place",
     [](const fs::path& root) {
         // The copy is made first, then the original moves aside. The folder returning under the
         // old name is a different directory from the one watched.
         copy_tree(root / "src/shaders", root / "src/shaders.new");
         fs::rename(root / "src/shaders", root / "src/shaders.old");
     },
     [](const fs::path& root) { fs::rename(root / "src/shaders.new", root / "src/shaders"); }},
    {"emptied, a new folder renamed over it",
     [](const fs::path& root) {
         // The original folder stays in place but empty. rename can replace an empty directory, so
         // the copy takes its place.
         copy_tree(root / "src/shaders", root / "src/shaders.new");
         fs::remove(root / "src/shaders/a.comp");
         fs::remove(root / "src/shaders/b.comp");
     },
     [](const fs::path& root) { fs::rename(root / "src/shaders.new", root / "src/shaders"); }},
};

// True when any delivery was a WatchError rather than a batch.
bool has_errors(const Collector& collector) {
    const auto deliveries = collector.deliveries();
    return std::any_of(deliveries.begin(), deliveries.end(),
                       [](const auto& d) { return std::holds_alternative<WatchError>(d.result); });
}

TEST(FileWatcher, AFolderThatComesBackIsWatchedAgain) {
    for (const auto& way : folder_returns) {
        // With a pause the return must be reported by itself; without, it may merge with the loss.
        for (const bool pause : {true, false}) {
            SCOPED_TRACE(std::string(way.name) + (pause ? ", with a pause" : ", at once"));
            TempDir dir;
            const fs::path a = dir.write("src/shaders/a.comp", "a");
            const fs::path b = dir.write("src/shaders/b.comp", "b");
            Collector collector;
            auto watcher = make_watcher(collector);
            ASSERT_FALSE(watcher->watch(a, RecursiveMode::Recursive));
            ASSERT_FALSE(watcher->watch(b, RecursiveMode::Recursive));
            way.gone(dir.path());
            if (pause) {
                // With a pause, the loss must settle on its own before the folder returns.
                EXPECT_TRUE(collector.wait_settled(a, 1)) << "the loss";
                std::this_thread::sleep_for(300ms);
            }
            const std::size_t before = collector.settled(a).size();
            way.back(dir.path());
            // After a pause the return adds exactly one Settled. Without one, the loss and return
            // may merge, so at least one in total is required. Paused with before = 1, this
            // expects 2; at once with before = 0, it expects 1.
            const std::size_t expected = pause ? before + 1 : std::max<std::size_t>(before, 1);
            EXPECT_TRUE(collector.wait_settled(a, expected)) << "the return";
            // Let the return's events settle, then an ordinary save.
            std::this_thread::sleep_for(600ms);
            const std::size_t seen_a = collector.settled(a).size();
            const std::size_t seen_b = collector.settled(b).size();
            write_file(a, "saved later");
            write_file(b, "saved later");
            EXPECT_TRUE(collector.wait_settled(a, seen_a + 1)) << "the later save";
            EXPECT_TRUE(collector.wait_settled(b, seen_b + 1)) << "the later save";
            // Only batches are expected throughout losing, regaining and saving.
            EXPECT_FALSE(has_errors(collector));
            // Only the folder is watched again; nothing is left watching its ancestors.
            EXPECT_EQ(inotify_watch_count(), 1u);
        }
    }
}

TEST(FileWatcher, TheWatcherKeepsWorkingWhileAFolderIsGone) {
    TempDir dir;
    const fs::path file = dir.write("src/shaders/a.comp", "a");
    const fs::path elsewhere = dir.write("other/keep.comp", "k");
    Collector collector;
    auto watcher = make_watcher(collector);
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    ASSERT_FALSE(watcher->watch(elsewhere, RecursiveMode::Recursive));
    fs::remove_all(dir.path() / "src/shaders");
    ASSERT_TRUE(collector.wait_settled(file, 1));
    // Traffic where the folder used to be, a file by its name among it.
    write_file(dir.path() / "src/shaders", "not a folder");
    fs::create_directories(dir.path() / "src/unrelated/deeper");
    write_file(dir.path() / "src/unrelated/x.comp", "x");
    fs::remove_all(dir.path() / "src/unrelated");
    // Other watches still report meanwhile.
    write_file(elsewhere, "1");
    EXPECT_TRUE(collector.wait_settled(elsewhere, 1));
    // 1.5 s of traffic near the lost folder must not produce a second settle for the file.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(collector.settled(file).size(), 1u);
    fs::remove(dir.path() / "src/shaders");
    dir.write("src/shaders/a.comp", "back");
    EXPECT_TRUE(collector.wait_settled(file, 2));
    std::this_thread::sleep_for(600ms);
    const std::size_t seen = collector.settled(file).size();
    write_file(file, "saved later");
    EXPECT_TRUE(collector.wait_settled(file, seen + 1));
    EXPECT_FALSE(has_errors(collector));
    // One inotify watch remains for each of the two watched paths.
    EXPECT_EQ(inotify_watch_count(), 2u);
}

TEST(FileWatcher, AWatchedTreeThatComesBackIsWatchedAgain) {
    TempDir dir;
    const fs::path tree = dir.path() / "shaders";
    dir.write("shaders/top.comp", "t");
    const fs::path inner = dir.write("shaders/deep/inner.comp", "i");
    Collector collector;
    auto watcher = make_watcher(collector);
    ASSERT_FALSE(watcher->watch(tree, RecursiveMode::Recursive));
    copy_tree(tree, dir.path() / "backup");
    fs::remove_all(tree);
    // Removing the watched tree settles its root path itself.
    ASSERT_TRUE(collector.wait_settled(tree, 1));
    copy_tree(dir.path() / "backup", tree);
    // The tree's return is the root's second settle.
    EXPECT_TRUE(collector.wait_settled(tree, 2));
    std::this_thread::sleep_for(600ms);
    const std::size_t seen = collector.settled(inner).size();
    write_file(inner, "saved later");
    // A file created after the return shows that recursive watching covers the restored tree.
    write_file(tree / "new.comp", "new");
    EXPECT_TRUE(collector.wait_settled(inner, seen + 1));
    EXPECT_TRUE(collector.wait_settled(tree / "new.comp", 1));
    EXPECT_FALSE(has_errors(collector));
    // Two watches remain: one for shaders and one for shaders/deep.
    EXPECT_EQ(inotify_watch_count(), 2u);
}

// handle_watch_event with a real queue and proxy.
class WatchEvents : public ::testing::Test {
protected:
    // Clears lines captured by earlier tests, since install hands back a shared capture.
    void SetUp() override { capture().clear(); }
    static ruv::testing::LogCapture& capture() { return ruv::testing::LogCapture::install(); }
    // The queue is shared with the proxy, so posted() sees every event the proxy accepted.
    std::shared_ptr<ruv::platform::UserEventQueue<ruv::app::UserEvent>> queue =
        std::make_shared<ruv::platform::UserEventQueue<ruv::app::UserEvent>>();
    ruv::app::EventLoopProxy proxy{queue};

    // Reads under the queue's own mutex. std::get throws if any posted event is not a GlslUpdate.
    std::vector<fs::path> posted() {
        std::lock_guard lock(queue->mutex);
        std::vector<fs::path> out;
        for (const auto& event : queue->events)
            out.push_back(std::get<ruv::app::UserEvent::GlslUpdate>(event.value).path);
        return out;
    }
};

TEST_F(WatchEvents, EveryDistinctSettledPathIsPostedInBatchOrder) {
    using K = DebouncedEventKind;
    ruv::graphics::handle_watch_event(
        proxy, std::vector<DebouncedEvent>{{"/w/a.comp", K::Continuing},
                                           {"/w/b.comp", K::Settled},
                                           {"/w/a.comp", K::Settled},
                                           {"/w/b.comp", K::Settled}});
    // Only Settled entries are posted. Each path is posted once, at its first Settled position, so
    // b comes before a and b's second Settled is dropped.
    EXPECT_EQ(posted(), (std::vector<fs::path>{"/w/b.comp", "/w/a.comp"}));
}

TEST_F(WatchEvents, ContinuingOnlyPostsNothing) {
    ruv::graphics::handle_watch_event(proxy, std::vector<DebouncedEvent>{{"/w/a.comp", DebouncedEventKind::Continuing}});
    EXPECT_TRUE(posted().empty());
}

TEST_F(WatchEvents, WatcherErrorsAreLoggedAndDropped) {
    ruv::graphics::handle_watch_event(proxy, WatchError{WatchErrorKind::Io, "Input/output error", {"/w/a.comp"}});
    EXPECT_TRUE(posted().empty());
    const auto lines = capture().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ruv::log::Level::Error);
    EXPECT_EQ(lines[0].target, "ruv::graphics::pipeline_store");
    // The log message is the error's text(), in the same format as the ErrorTexts cases.
    EXPECT_EQ(lines[0].message, "Input/output error about [\"/w/a.comp\"]");
}

TEST_F(WatchEvents, AClosedLoopEndsOnlyTheWatcherThread) {
    {
        std::lock_guard lock(queue->mutex);
        // Closed before the watcher exists, so the very first post fails.
        queue->closed = true;
    }
    TempDir dir;
    const fs::path file = dir.path() / "x.comp";
    write_file(file, "0");
    // Deliveries that would post. On a loaded machine one save can also be
    // delivered as still changing first, which posts nothing.
    std::atomic<int> settled{0};
    // proxy is copied into the lambda, so the callback holds its own proxy. The counter is
    // captured by reference.
    auto created = FileWatcher::create(50ms, [&, proxy = proxy](DebounceResult result) {
        if (const auto* batch = std::get_if<std::vector<DebouncedEvent>>(&result))
            if (std::any_of(batch->begin(), batch->end(),
                            [](const DebouncedEvent& e) { return e.kind == DebouncedEventKind::Settled; }))
                ++settled;
        ruv::graphics::handle_watch_event(proxy, std::move(result));
    });
    auto watcher = std::move(std::get<std::unique_ptr<FileWatcher>>(created));
    ASSERT_FALSE(watcher->watch(file, RecursiveMode::Recursive));
    ::testing::internal::CaptureStderr();
    write_file(file, "1");
    // Waits up to about 2 s for a delivery that contains a Settled entry.
    for (int i = 0; i < 100 && settled == 0; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    // Written after the first post failed; the count check below expects it never to be delivered.
    write_file(file, "2");
    std::this_thread::sleep_for(300ms);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    // The first post failed and ended the thread: the second save never arrives.
    EXPECT_EQ(settled, 1);
    // A stop message, printed whatever the log level.
    const std::string stop = "Failed to send event: EventLoopClosed(GlslUpdate(\"" + file.string() + "\"))\n    at ";
    const auto at = stderr_text.find(stop);
    EXPECT_NE(at, std::string::npos) << stderr_text;
    // A second search from just past the first match checks that the stop message was printed only
    // once.
    EXPECT_EQ(stderr_text.find(stop, at + 1), std::string::npos) << stderr_text;
    // The failure shows up on stderr only; nothing is logged under the pipeline store's target.
    EXPECT_TRUE(capture().messages("ruv::graphics::pipeline_store").empty());
    watcher.reset();
}

}  // namespace
