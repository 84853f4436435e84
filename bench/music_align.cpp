// Aligns what the sound server played with the music file, 100 ms at a time,
// and reports every place where consecutive pieces stop being consecutive in
// the file: a jump forward (music skipped), a jump back (music repeated, or
// silence inserted), or a stretch that matches nowhere.
//
// usage: music_align CAPTURE MUSIC [--skip-bytes N] [--rate HZ] [--trace 1]
//   CAPTURE  raw signed 16-bit little-endian stereo, as the null sink's monitor recorded it
//   MUSIC    the music file, decoded here exactly as the engine decodes it
//   --trace  also print every piece: capture time, music time, and how far it is from the piece before
// Prints "RESULT key value unit" lines and one "JUMP" line per jump.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pexa/src/app/music.hpp"

namespace {

using Samples = std::vector<std::int16_t>;  // interleaved stereo

constexpr std::size_t piece_frames_per_second = 10;  // 100 ms pieces
// The engine's samples are converted exactly as the reference's; a little room
// for a decoder that restarts after a seek.
constexpr int tolerance = 24;

Samples read_capture(const char* path, std::size_t skip_bytes) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(skip_bytes));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples out(bytes.size() / 4 * 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

std::optional<Samples> decode(const char* path) {
    using namespace pexa::app;
    auto file = MusicFile::open(path);
    if (!file) return std::nullopt;
    auto decoder = MusicDecoder::create(std::make_unique<BufferedReader>(std::move(file.value())));
    if (!decoder || decoder.value()->channels() != 2) return std::nullopt;
    Samples out;
    std::vector<float> chunk(4096 * 2);
    while (std::size_t n = decoder.value()->read(chunk.data(), 4096))
        for (std::size_t i = 0; i < n * 2; ++i) out.push_back(pexa::platform::sample_to_i16(chunk[i]));
    return out;
}

bool loud(const Samples& s, std::size_t frame, std::size_t frames) {
    long long energy = 0;
    for (std::size_t i = frame * 2; i < (frame + frames) * 2; ++i) energy += std::abs(s[i]);
    return energy / static_cast<long long>(frames * 2) > 64;
}

// How many samples of the piece differ from the music at `offset` by more than the tolerance.
std::size_t mismatches(const Samples& capture, std::size_t at, const Samples& music, std::size_t offset,
                       std::size_t frames, std::size_t give_up) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < frames * 2; ++i)
        if (std::abs(capture[at * 2 + i] - music[offset * 2 + i]) > tolerance && ++bad > give_up) break;
    return bad;
}

// The music frame where the piece starts, when at least 98 % of it matches there.
std::optional<std::size_t> locate(const Samples& capture, std::size_t at, std::size_t frames, const Samples& music,
                                  std::optional<std::size_t> predicted) {
    const std::size_t music_frames = music.size() / 2;
    const std::size_t allowed = frames * 2 / 50;
    if (predicted && *predicted + frames <= music_frames &&
        mismatches(capture, at, music, *predicted, frames, allowed) <= allowed)
        return predicted;
    // A probe of 32 frames from the piece's middle, tried at every offset; the
    // few that pass are checked over the whole piece.
    const std::size_t probe = frames / 2;
    std::optional<std::size_t> best;
    std::size_t best_bad = allowed + 1;
    for (std::size_t o = probe; o + frames - probe <= music_frames; ++o) {
        if (mismatches(capture, at + probe, music, o, 32, 0) != 0) continue;
        const std::size_t start = o - probe;
        const std::size_t bad = mismatches(capture, at, music, start, frames, best_bad);
        if (bad < best_bad) best_bad = bad, best = start;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: music_align CAPTURE MUSIC [--skip-bytes N] [--rate HZ]\n");
        return 2;
    }
    std::size_t skip_bytes = 0;
    std::size_t rate = 44100;
    bool trace = false;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--skip-bytes") skip_bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--rate") rate = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--trace") trace = std::string(argv[i + 1]) != "0";
        else {
            std::fprintf(stderr, "music_align: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const Samples capture = read_capture(argv[1], skip_bytes - skip_bytes % 4);
    const auto music = decode(argv[2]);
    if (!music) {
        std::fprintf(stderr, "music_align: cannot decode %s as stereo music\n", argv[2]);
        return 1;
    }
    const std::size_t piece = rate / piece_frames_per_second;
    const std::size_t capture_frames = capture.size() / 2;

    // Music starts at the first loud piece of the capture.
    std::size_t first = 0;
    while (first + piece <= capture_frames && !loud(capture, first, piece)) first += piece / 10;
    if (first + piece > capture_frames) {
        std::fprintf(stderr, "music_align: the capture holds no sound\n");
        return 1;
    }

    struct Aligned {
        std::size_t at;      // capture frame
        std::size_t offset;  // music frame
    };
    std::vector<Aligned> aligned;
    std::size_t unaligned = 0, quiet = 0;
    std::optional<std::size_t> predicted;
    for (std::size_t at = first; at + piece <= capture_frames; at += piece) {
        if (!loud(capture, at, piece)) {
            ++quiet;
            if (predicted) *predicted += piece;
            continue;
        }
        const auto offset = locate(capture, at, piece, *music, predicted);
        if (trace)
            std::printf("PIECE %.3f %s\n", static_cast<double>(at - first) / static_cast<double>(rate),
                        offset ? std::to_string(static_cast<double>(*offset) / static_cast<double>(rate)).c_str()
                               : "none");
        if (!offset) {
            ++unaligned;
            if (predicted) *predicted += piece;
            continue;
        }
        aligned.push_back({at, *offset});
        predicted = *offset + piece;
    }

    // Jumps: where the music offset moves by more than the capture did. The
    // first one is the engine's first seek, which brings the music to the render clock.
    int jumps = 0;
    double largest = 0;
    bool first_seek_seen = false;
    double first_seek_ms = 0, first_seek_at = 0;
    for (std::size_t i = 1; i < aligned.size(); ++i) {
        const auto moved = static_cast<long long>(aligned[i].offset) - static_cast<long long>(aligned[i - 1].offset);
        const auto elapsed = static_cast<long long>(aligned[i].at - aligned[i - 1].at);
        const long long jump = moved - elapsed;
        if (std::llabs(jump) <= 2) continue;
        const double ms = 1000.0 * static_cast<double>(jump) / static_cast<double>(rate);
        const double at_s = static_cast<double>(aligned[i].at - first) / static_cast<double>(rate);
        if (!first_seek_seen && at_s < 5.0 && ms > 0) {
            first_seek_seen = true;
            first_seek_ms = ms, first_seek_at = at_s;
            std::printf("FIRST_SEEK at %.3f s: %+.1f ms\n", at_s, ms);
            continue;
        }
        ++jumps;
        largest = std::max(largest, std::abs(ms));
        std::printf("JUMP at %.3f s of the capture (music %.3f s): %+.1f ms\n", at_s,
                    static_cast<double>(aligned[i].offset) / static_cast<double>(rate), ms);
    }
    const double seconds = static_cast<double>(capture_frames - first) / static_cast<double>(rate);
    std::printf("RESULT align.seconds %.1f s\n", seconds);
    std::printf("RESULT align.pieces %zu pieces\n", aligned.size() + unaligned + quiet);
    std::printf("RESULT align.aligned %zu pieces\n", aligned.size());
    std::printf("RESULT align.unaligned %zu pieces\n", unaligned);
    std::printf("RESULT align.quiet %zu pieces\n", quiet);
    std::printf("RESULT align.first_seek %.1f ms\n", first_seek_ms);
    std::printf("RESULT align.first_seek_at %.3f s\n", first_seek_at);
    std::printf("RESULT align.jumps %d jumps\n", jumps);
    std::printf("RESULT align.jumps_per_minute %.2f per min\n", seconds > 0 ? jumps / (seconds / 60.0) : 0.0);
    std::printf("RESULT align.largest_jump %.1f ms\n", largest);
    return 0;
}
