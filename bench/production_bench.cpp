// The production, value for value, with a measuring wrapper around its App.
// Modes (--mode):
//   startup  process start to the return of the first present
//   frames   frame interval and main-thread CPU per frame over a stretch of the
//            render clock (--from S --window S)
//   reload   shader saved -> first frame presented with the new pipeline (--rounds N)
//   sync     music seeks and |music position - render clock| (--seconds S)
// Run it from a folder holding src/shaders and src/music (bench/run uses a copy).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bench/common.hpp"
#include "bench/vk_probe.hpp"
#include "pexa/src/app/app.hpp"
#include "pexa/src/app/draw_orch.hpp"
#include "pexa/src/app/music.hpp"
#include "ruv/src/app/app.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/swapchain.hpp"

namespace {

using bench::mono_ns;
using bench::result;
using bench::Series;
using bench::thread_cpu_ns;

// Picks which measurement the Probe takes. main maps the --mode text onto it and exits with 2 on
// any other text.
enum class Mode { Startup, Frames, Reload, Sync };

// Defaults for the command-line values. main overrides each one from --warmup, --from, --window,
// --rounds and --seconds.
struct Options {
    Mode mode = Mode::Frames;
    int warmup = 60;     // reload: frames before the first save
    double from_s = 3;   // frames: the measured stretch of the render clock
    double window_s = 20;
    // reload: the number of shader saves the editor thread makes, cycling through the passes.
    int rounds = 5;
    // sync: the render-clock seconds after which the sync report is written.
    double seconds = 120;
};

// Nanoseconds to milliseconds as a double, e.g. 16666667 ns gives 16.666667 ms.
double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Flattens a music position into nanoseconds so it can be compared with the render clock, e.g. 2 s
// plus 500000000 ns gives 2500000000.
std::int64_t duration_ns(const pexa::app::MusicDuration& d) {
    return static_cast<std::int64_t>(d.secs) * 1000000000LL + d.nanos;
}

// One shader edit: saved by the editor thread, seen and presented by the main thread.
struct Round {
    // Index into the passes list of the shader edited in this round.
    std::size_t pass = 0;
    // Monotonic time just after the edited file was closed. All three times stay 0 until filled.
    std::int64_t saved_ns = 0;
    std::int64_t seen_ns = 0;       // start of the first recording that got the new pipeline
    std::int64_t presented_ns = 0;  // return of that frame's present
};

// Wraps the production App as the framework's render component and forwards init and render to it
// while timing them. The mode's report calls bench::finish.
class Probe final : public ruv::app::RenderComponent {
public:
    Probe(std::unique_ptr<pexa::app::App> app, Options options) : app_(std::move(app)), options_(options) {}

    // The editor thread captures this, so it is joined before the members it reads are destroyed.
    ~Probe() override {
        if (editor_.joinable()) editor_.join();
    }

    void init(ruv::graphics::Renderer& renderer) override {
        // Swaps the timing shims into the tables before the App records or presents any frame.
        bench::install_probe(*renderer.device(), *renderer.swapchain());
        // The renderer already exists when init is called, so this reading is reported as
        // startup.renderer_ready.
        init_start_ms_ = bench::ms_since_process_start();
        const std::int64_t t0 = mono_ns();
        if (options_.mode == Mode::Startup) {
            // The same work as App::init, split: the music start is its last step.
            pexa::app::AudioConfig audio = app_->audio_config;
            app_->audio_config = pexa::app::AudioConfig{pexa::app::AudioConfig::None{}};
            app_->init(renderer);
            app_->audio_config = std::move(audio);
            const std::int64_t t1 = mono_ns();
            app_->start_music();
            music_start_ms_ = ms(mono_ns() - t1);
        } else {
            app_->init(renderer);
        }
        init_ms_ = ms(mono_ns() - t0);
        // The zero of the render clock, in the same nanoseconds that mono_ns readings are
        // subtracted from.
        start_time_ns_ = renderer.start_time().time_since_epoch().count();
        const VkExtent2D extent = renderer.swapchain()->extent();
        extent_text_ = std::to_string(extent.width) + "x" + std::to_string(extent.height);
        // The compile timings and the editor need the passes and pipelines that App::init has just
        // built.
        if (options_.mode == Mode::Reload) start_reload(renderer);
    }

    // Takes wall, thread-CPU and probe readings at entry and lets the mode account for the
    // iteration since the previous entry. It then forwards to the App and keeps this frame's
    // readings as the previous ones for the next call.
    void render(const ruv::graphics::Renderer& renderer,
                const std::shared_ptr<ruv::vulkan::CommandBuffer>& command_buffer,
                VkImage swapchain_image) override {
        const std::int64_t start = mono_ns();
        const std::int64_t cpu = thread_cpu_ns();
        const bench::ProbeTotals totals = bench::probe_totals();
        ++frame_;

        // Frame 2 starts after frame 1's present has returned, so last_present_end_ns then holds
        // the first present.
        if (options_.mode == Mode::Startup && frame_ == 2) report_startup(start, totals);
        // Frame 1 has no previous start to measure an interval from.
        if (frame_ > 1) account_iteration(start, cpu, totals);
        if (options_.mode == Mode::Reload) watch_pipelines(renderer, start, totals);

        std::optional<pexa::app::MusicDuration> position_before;
        std::int64_t clock_before = 0;
        // Position and clock are read on both sides of App::render, which may resync the music, so
        // a seek made inside it falls between the two readings.
        if (options_.mode == Mode::Sync && app_->sink) {
            position_before = app_->sink->position();
            clock_before = mono_ns() - renderer.start_time().time_since_epoch().count();
        }

        app_->render(renderer, command_buffer, swapchain_image);

        if (position_before) {
            const auto position_after = app_->sink->position();
            const std::int64_t clock_after = mono_ns() - renderer.start_time().time_since_epoch().count();
            account_sync(*position_before, clock_before, position_after, clock_after, app_->sink->len());
            // Once the render clock passes --seconds (120 s by default), each frame writes the
            // report.
            if (ms(clock_after) / 1000.0 >= options_.seconds) report_sync();
        }

        // Saved for the next call. account_iteration reports the previous render's own cost and
        // subtracts these starting points.
        last_render_wall_ns_ = mono_ns() - start;
        last_render_cpu_ns_ = thread_cpu_ns() - cpu;
        previous_start_ = start;
        previous_cpu_ = cpu;
        previous_totals_ = totals;
        // Published for the editor thread, which polls it until warm-up ends.
        frames_seen_.store(frame_);
    }

private:
    // From the previous render's start to this one: its recording, end, submit,
    // present, the event loop's turn, then this frame's fence wait and acquire.
    void account_iteration(std::int64_t start, std::int64_t cpu, const bench::ProbeTotals& totals) {
        // Only Frames and Reload keep intervals; Reload needs them for steady_frame_ms.
        if (options_.mode != Mode::Frames && options_.mode != Mode::Reload) return;
        // Probe totals only grow, so the difference of two snapshots is what one loop iteration
        // spent in each call.
        const auto delta = [](const bench::CallTime& a, const bench::CallTime& b) {
            return bench::CallTime{a.wall_ns - b.wall_ns, a.cpu_ns - b.cpu_ns, a.calls - b.calls};
        };
        const auto wait = delta(totals.fence_wait, previous_totals_.fence_wait);
        const auto acquire = delta(totals.acquire, previous_totals_.acquire);
        const auto submit = delta(totals.submit, previous_totals_.submit);
        const auto present = delta(totals.present, previous_totals_.present);
        const std::int64_t interval = start - previous_start_;
        const std::int64_t iteration_cpu = cpu - previous_cpu_;
        // Every interval is kept, before the window test, so reload can later pick its pre-save
        // frames by index.
        interval_values_.push_back(ms(interval));
        // A fixed stretch of the render clock, so the production and the bare
        // harness are measured over the same part of the animation.
        const double clock_s = static_cast<double>(start - start_time_ns_) / 1e9;
        // With the defaults, samples come from clock times 3 s to 23 s, and the first frame past
        // 23 s triggers the report.
        if (options_.mode != Mode::Frames || clock_s < options_.from_s) return;
        if (clock_s > options_.from_s + options_.window_s) report_frames();

        measured_interval_.add(ms(interval));
        iteration_cpu_.add(ms(iteration_cpu));
        // Main-thread CPU outside the blocking calls, e.g. 4 ms of iteration CPU less 0.5 ms in
        // the fence wait and 0.3 ms in acquire gives 3.2 ms.
        outside_cpu_.add(ms(iteration_cpu - wait.cpu_ns - acquire.cpu_ns));
        // The last_render_* values belong to the previous render, which lies inside this interval.
        render_cpu_.add(ms(last_render_cpu_ns_));
        render_wall_.add(ms(last_render_wall_ns_));
        submit_cpu_.add(ms(submit.cpu_ns));
        present_cpu_.add(ms(present.cpu_ns));
        present_wall_.add(ms(present.wall_ns));
        wait_wall_.add(ms(wait.wall_ns));
        acquire_wall_.add(ms(acquire.wall_ns));
        wait_acquire_cpu_.add(ms(wait.cpu_ns + acquire.cpu_ns));
    }

    void report_startup(std::int64_t now, const bench::ProbeTotals& totals) {
        const double now_ms = bench::ms_since_process_start();
        // Backs off from the process-start clock by how long ago the present ended, e.g. 850 ms
        // now with the present having ended 12 ms ago gives 838 ms.
        const double first_present_ms = now_ms - ms(now - totals.last_present_end_ns);
        result("startup.first_present", first_present_ms, "ms");
        result("startup.renderer_ready", init_start_ms_, "ms");
        result("startup.component_init", init_ms_, "ms");
        result("startup.music_start", music_start_ms_, "ms");
        // Frame 2's own render has not been stored yet, so this is frame 1's render.
        result("startup.first_render", ms(last_render_wall_ns_), "ms");
        // Only the first present has been counted so far, so the summed wall time is that call's.
        result("startup.first_present_call", ms(totals.present.wall_ns), "ms");
        bench::finish();
    }

    void report_frames() {
        bench::note("extent " + extent_text_ + ", " + std::to_string(measured_interval_.size()) + " frames");
        const double frame_ms = measured_interval_.median();
        result("frames.interval_median", frame_ms, "ms");
        result("frames.interval_p95", measured_interval_.percentile(95), "ms");
        // Frames over their summed intervals, e.g. 1200 intervals summing to 20000 ms give 60 fps.
        result("frames.fps", 1000.0 * static_cast<double>(measured_interval_.size()) / measured_interval_.sum(), "fps");
        result("frames.render_wall_median", render_wall_.median(), "ms");
        result("frames.render_cpu_median", render_cpu_.median(), "ms");
        result("frames.submit_cpu_median", submit_cpu_.median(), "ms");
        result("frames.present_cpu_median", present_cpu_.median(), "ms");
        result("frames.present_wall_median", present_wall_.median(), "ms");
        result("frames.fence_wait_wall_median", wait_wall_.median(), "ms");
        result("frames.acquire_wall_median", acquire_wall_.median(), "ms");
        result("frames.wait_acquire_cpu_median", wait_acquire_cpu_.median(), "ms");
        result("frames.iteration_cpu_median", iteration_cpu_.median(), "ms");
        result("frames.outside_cpu_median", outside_cpu_.median(), "ms");
        // Everything the main thread burns outside the fence wait and acquire, and
        // the part that is the framework's and engine's own (not the driver's submit
        // and present), as shares of the frame.
        result("frames.outside_cpu_share", 100.0 * outside_cpu_.sum() / measured_interval_.sum(), "%");
        // The outside CPU less the driver's submit and present CPU.
        const double own = outside_cpu_.sum() - submit_cpu_.sum() - present_cpu_.sum();
        result("frames.own_cpu_share", 100.0 * own / measured_interval_.sum(), "%");
        result("frames.render_cpu_share", 100.0 * render_cpu_.sum() / measured_interval_.sum(), "%");
        bench::finish();
    }

    // ---- reload ----

    void start_reload(ruv::graphics::Renderer& renderer) {
        const auto& passes = *app_->passes;
        const auto& config = app_->draw_config;
        // A 12-byte compute push-constant range at offset 0.
        std::vector<VkPushConstantRange> ranges{{VK_SHADER_STAGE_COMPUTE_BIT, 0, 12}};
        // The macros depend on the image count, as in the production set-up.
        const auto macros = pexa::app::shader_macros(static_cast<std::uint32_t>(config.images.size()));
        // One compile of each shader as a reload does it, three times, the median.
        for (std::size_t k = 0; k < passes.size(); ++k) {
            Series compile;
            for (int i = 0; i < 3; ++i) {
                const std::int64_t t0 = mono_ns();
                // The built pipeline goes out of scope at the end of each iteration; only the time
                // is kept.
                auto built = ruv::vulkan::ComputePipeline::create(renderer.device(), config.passes[k].shader_path,
                                                                  {app_->descriptor_set_layout}, ranges, macros);
                compile.add(ms(mono_ns() - t0));
            }
            // compile_ms_ is indexed by pass, which is how report_reload's goal reads it.
            compile_ms_.push_back(compile.median());
            // The store's current object address per pass. A reload is detected when the store
            // later returns a different address.
            last_pipeline_.push_back(renderer.pipeline_store().get(passes[k].pipeline_key).get());
        }
        // Started last, after last_pipeline_ is filled, because the main thread compares against
        // it from the next frame on.
        editor_ = std::thread([this] { edit_shaders(); });
    }

    void watch_pipelines(const ruv::graphics::Renderer& renderer, std::int64_t start,
                         const bench::ProbeTotals& totals) {
        // mutex_ guards rounds_ and awaiting_present_ against the editor thread.
        std::lock_guard lock(mutex_);
        // The new pipeline was recorded in the previous frame, and its present has returned by
        // this frame's start. Its end time therefore closes the round and wakes the editor.
        if (awaiting_present_) {
            rounds_.back().presented_ns = totals.last_present_end_ns;
            awaiting_present_ = false;
            changed_.notify_all();
        }
        const auto& passes = *app_->passes;
        for (std::size_t k = 0; k < passes.size(); ++k) {
            const void* now = renderer.pipeline_store().get(passes[k].pipeline_key).get();
            if (now == last_pipeline_[k]) continue;
            last_pipeline_[k] = now;
            // Only a not-yet-seen change in the pass the current round edited counts. Changes in
            // other passes just update last_pipeline_.
            if (!rounds_.empty() && rounds_.back().pass == k && rounds_.back().seen_ns == 0) {
                rounds_.back().seen_ns = start;
                awaiting_present_ = true;
            }
        }
    }

    // The editor: one in-place save per round, each after the frames have settled.
    void edit_shaders() {
        while (frames_seen_.load() < options_.warmup) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The sources are read once after warm-up, so every round edits from the same text and the
        // end restores it.
        const auto& config = app_->draw_config;
        const std::size_t passes = config.passes.size();
        std::vector<std::string> originals;
        for (const auto& pass : config.passes) {
            std::ifstream in(pass.shader_path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            originals.push_back(text.str());
        }
        for (int i = 0; i < options_.rounds; ++i) {
            // Round i edits pass i mod passes, e.g. 2 passes and 5 rounds give passes 0, 1, 0, 1,
            // 0.
            const std::size_t k = static_cast<std::size_t>(i) % passes;
            // Lets the frames settle for a second after the previous round.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            {
                // The round is pushed and the file written under the lock, so watch_pipelines
                // cannot match a round whose saved_ns is still 0.
                std::unique_lock lock(mutex_);
                rounds_.push_back(Round{k, 0, 0, 0});
                std::ofstream out(config.passes[k].shader_path, std::ios::binary | std::ios::trunc);
                // The appended comment line makes each save differ from the last.
                out << originals[k] << "\n// bench edit " << i << "\n";
                out.close();
                rounds_.back().saved_ns = mono_ns();
                // Waiting releases the lock so the main thread can fill the round. After 10 s it
                // moves on, and a presented_ns still at 0 counts as missed.
                changed_.wait_for(lock, std::chrono::seconds(10),
                                  [this] { return rounds_.back().presented_ns != 0; });
            }
        }
        // Puts every shader back to the text read before the first round.
        for (std::size_t k = 0; k < passes; ++k) {
            std::ofstream out(config.passes[k].shader_path, std::ios::binary | std::ios::trunc);
            out << originals[k];
        }
        // Runs on the editor thread once all rounds are done.
        report_reload();
    }

    void report_reload() {
        std::lock_guard lock(mutex_);
        // The frame figure: the steady interval before the first save.
        const double frame_ms = steady_frame_ms();
        result("reload.frame", frame_ms, "ms");
        Series latency, goal, excess, seen;
        int missed = 0;
        for (const auto& round : rounds_) {
            const auto& name = app_->draw_config.passes[round.pass].shader_path;
            if (round.presented_ns == 0) {
                ++missed;
                bench::note("reload of " + name + " not seen within 10 s");
                continue;
            }
            const double l = ms(round.presented_ns - round.saved_ns);
            // A fixed 250 ms plus the pass's median compile and one steady frame, e.g. 40 ms and
            // 16.7 ms give 306.7 ms.
            const double g = 250.0 + compile_ms_[round.pass] + frame_ms;
            char text[256];
            std::snprintf(text, sizeof text, "%s: saved->seen %.1f ms, saved->presented %.1f ms, goal %.1f ms", name.c_str(),
                          ms(round.seen_ns - round.saved_ns), l, g);
            bench::note(text);
            latency.add(l);
            goal.add(g);
            // Positive when the round took longer than its goal.
            excess.add(l - g);
            seen.add(ms(round.seen_ns - round.saved_ns));
        }
        Series compile;
        for (double c : compile_ms_) compile.add(c);
        result("reload.compile_median", compile.median(), "ms");
        result("reload.compile_max", compile.max(), "ms");
        result("reload.latency_median", latency.median(), "ms");
        result("reload.latency_max", latency.max(), "ms");
        result("reload.seen_median", seen.median(), "ms");
        result("reload.goal_median", goal.median(), "ms");
        result("reload.excess_max", excess.max(), "ms");
        result("reload.missed", missed, "rounds");
        bench::finish();
    }

    double steady_frame_ms() const {
        Series steady;
        // Frames after the first ten (start-up) and before the first save.
        const std::size_t end = std::min<std::size_t>(interval_values_.size(), static_cast<std::size_t>(options_.warmup));
        for (std::size_t i = 10; i < end; ++i) steady.add(interval_values_[i]);
        return steady.empty() ? NAN : steady.median();
    }

    // ---- sync ----

    void account_sync(const pexa::app::MusicDuration& before, std::int64_t clock_before,
                      const pexa::app::MusicDuration& after, std::int64_t clock_after, std::size_t sounds) {
        // With no sounds queued the music has ended. This is noted once, and such frames are no
        // longer counted.
        if (sounds == 0) {
            if (!music_ended_) bench::note("the music ended at " + std::to_string(ms(clock_after) / 1000.0) + " s");
            music_ended_ = true;
            return;
        }
        const std::int64_t p0 = duration_ns(before);
        const std::int64_t p1 = duration_ns(after);
        // Drift before the App's render, e.g. position 10.050 s against clock 10.000 s gives 50
        // ms.
        const double gap = std::fabs(static_cast<double>(p0 - clock_before)) / 1e6;
        // A seek leaves the position at its target, the resync's own clock reading,
        // or a few 5 ms steps past it when the mixer answered later: between
        // the two readings taken here.
        const bool seeked =
            gap > 45.0 && p1 != p0 && p1 >= clock_before - 1000000 && p1 <= clock_after + 6000000;
        if (seeked) {
            seeks_.push_back(ms(clock_after) / 1000.0);
            // The first seek's gap is reported on its own and never enters the gap series.
            if (seeks_.size() == 1) first_gap_ms_ = gap;
        } else if (!seeks_.empty()) {
            // Gaps are collected only after the first seek, and frames with a seek are left out.
            gap_ms_.add(gap);
        }
        ++sync_frames_;
    }

    void report_sync() {
        // Seconds after the first seek, e.g. a first seek at 0.5 s of a 120 s run gives 119.5 s
        // for the per-minute rate.
        const double played_s = seeks_.empty() ? options_.seconds : options_.seconds - seeks_.front();
        result("sync.seconds", options_.seconds, "s");
        result("sync.frames", static_cast<double>(sync_frames_), "frames");
        result("sync.first_seek_gap", first_gap_ms_, "ms");
        // The first seek is excluded; it is reported through first_gap_ms_.
        const double later = seeks_.empty() ? 0 : static_cast<double>(seeks_.size() - 1);
        result("sync.later_seeks", later, "seeks");
        result("sync.later_seeks_per_minute", later / (played_s / 60.0), "per min");
        result("sync.gap_max", gap_ms_.max(), "ms");
        result("sync.gap_p99", gap_ms_.percentile(99), "ms");
        result("sync.gap_median", gap_ms_.median(), "ms");
        std::string at = "seeks at (s):";
        for (double s : seeks_) at += " " + std::to_string(s);
        bench::note(at);
        bench::finish();
    }

    std::unique_ptr<pexa::app::App> app_;
    Options options_;
    std::string extent_text_;
    double init_start_ms_ = 0;
    double init_ms_ = 0;
    double music_start_ms_ = 0;
    std::int64_t start_time_ns_ = 0;

    // Count of render calls on the main thread; frames_seen_ mirrors it for the editor thread.
    int frame_ = 0;
    std::atomic<int> frames_seen_{0};
    std::int64_t previous_start_ = 0;
    std::int64_t previous_cpu_ = 0;
    // Probe totals as read at the previous frame's start.
    bench::ProbeTotals previous_totals_;
    std::int64_t last_render_wall_ns_ = 0;
    std::int64_t last_render_cpu_ns_ = 0;

    std::vector<double> interval_values_;
    Series measured_interval_, iteration_cpu_, outside_cpu_, render_cpu_, render_wall_, submit_cpu_, present_cpu_,
        present_wall_, wait_wall_, acquire_wall_, wait_acquire_cpu_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Round> rounds_;
    // Set when a round's new pipeline is first recorded, and cleared on the next frame once its
    // present time is stored.
    bool awaiting_present_ = false;
    std::vector<double> compile_ms_;
    // Addresses only compared, never dereferenced.
    std::vector<const void*> last_pipeline_;
    std::thread editor_;

    std::vector<double> seeks_;
    // NAN until the first seek.
    double first_gap_ms_ = NAN;
    Series gap_ms_;
    std::uint64_t sync_frames_ = 0;
    // Keeps the end-of-music note to one line.
    bool music_ended_ = false;
};

}  // namespace

// Parses the mode and numeric options, builds the production App from the shared description, and
// hands a Probe wrapping it to the framework's runner.
int main(int argc, char** argv) {
    Options options;
    const std::string mode = bench::arg_text(argc, argv, "--mode", "frames");
    if (mode == "startup") options.mode = Mode::Startup;
    else if (mode == "frames") options.mode = Mode::Frames;
    else if (mode == "reload") options.mode = Mode::Reload;
    else if (mode == "sync") options.mode = Mode::Sync;
    else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    // The value is truncated toward zero by the cast, e.g. 60.9 gives 60.
    options.warmup = static_cast<int>(bench::arg_number(argc, argv, "--warmup", options.warmup));
    options.from_s = bench::arg_number(argc, argv, "--from", options.from_s);
    options.window_s = bench::arg_number(argc, argv, "--window", options.window_s);
    options.rounds = static_cast<int>(bench::arg_number(argc, argv, "--rounds", options.rounds));
    options.seconds = bench::arg_number(argc, argv, "--seconds", options.seconds);

    bench::Description d = bench::production_description();
    auto app = std::make_unique<pexa::app::App>(std::move(d.draw_config), d.audio_config);
    // The runner owns the Probe, and through it the App, for the whole run.
    ruv::app::AppRunner::run(d.app_config, std::make_unique<Probe>(std::move(app), options));
    return 0;
}
