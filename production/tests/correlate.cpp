// Finds where a stretch of captured audio lies in a reference recording.
// Both files are raw signed 16-bit little-endian stereo at the same rate.
// Prints the best normalised correlation and its lag in frames; exits 0 when
// the correlation reaches the threshold.
//
// usage: correlate CAPTURE REFERENCE START_FRAME LENGTH_FRAMES [THRESHOLD]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<float> read_mono(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> mono(bytes.size() / 4);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        std::int16_t l, r;
        std::memcpy(&l, &bytes[i * 4], 2);
        std::memcpy(&r, &bytes[i * 4 + 2], 2);
        mono[i] = (static_cast<float>(l) + static_cast<float>(r)) / 65536.0f;
    }
    return mono;
}

std::vector<float> decimate(const std::vector<float>& in, std::size_t factor) {
    std::vector<float> out(in.size() / factor);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (std::size_t k = 0; k < factor; ++k) sum += in[i * factor + k];
        out[i] = sum / static_cast<float>(factor);
    }
    return out;
}

double correlation(const std::vector<float>& a, std::size_t a0, const std::vector<float>& b, std::size_t b0,
                   std::size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += double(a[a0 + i]) * b[b0 + i];
        aa += double(a[a0 + i]) * a[a0 + i];
        bb += double(b[b0 + i]) * b[b0 + i];
    }
    return (aa == 0 || bb == 0) ? 0 : ab / std::sqrt(aa * bb);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: correlate CAPTURE REFERENCE START_FRAME LENGTH_FRAMES [THRESHOLD]\n");
        return 2;
    }
    const auto capture = read_mono(argv[1]);
    const auto reference = read_mono(argv[2]);
    const std::size_t start = std::strtoul(argv[3], nullptr, 10);
    const std::size_t length = std::strtoul(argv[4], nullptr, 10);
    const double threshold = argc > 5 ? std::atof(argv[5]) : 0.9;
    if (start + length > capture.size() || length > reference.size()) {
        std::fprintf(stderr, "correlate: capture holds %zu frames, reference %zu\n", capture.size(),
                     reference.size());
        return 1;
    }

    // Coarse search on a tenth of the rate, then the exact lag around the best coarse one.
    constexpr std::size_t factor = 10;
    const auto coarse_capture = decimate(capture, factor);
    const auto coarse_reference = decimate(reference, factor);
    const std::size_t coarse_start = start / factor, coarse_length = length / factor;
    double best = -1;
    std::size_t best_lag = 0;
    for (std::size_t lag = 0; lag + coarse_length <= coarse_reference.size(); ++lag) {
        const double c = correlation(coarse_capture, coarse_start, coarse_reference, lag, coarse_length);
        if (c > best) best = c, best_lag = lag;
    }
    const std::size_t centre = best_lag * factor;
    best = -1;
    for (std::size_t lag = centre > 2 * factor ? centre - 2 * factor : 0;
         lag <= centre + 2 * factor && lag + length <= reference.size(); ++lag) {
        const double c = correlation(capture, start, reference, lag, length);
        if (c > best) best = c, best_lag = lag;
    }
    std::printf("correlation %.4f at reference frame %zu\n", best, best_lag);
    return best >= threshold ? 0 : 1;
}
