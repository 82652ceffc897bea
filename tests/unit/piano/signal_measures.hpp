// Measures of a recorded signal for the piano tests, in the engine and in Pd:
// finiteness, peak, level over a stretch, the dominant frequency and the
// power spectrum.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pianotest {

inline bool allFinite(const std::vector<float>& x, std::size_t from = 0) {
    for (std::size_t i = from; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

inline float peak(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float largest = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        largest = std::max(largest, std::fabs(x[i]));
    return largest;
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// x[from, to) under a Hann window.
inline std::vector<double> hannWindowed(const std::vector<float>& x, std::size_t from,
                                        std::size_t to) {
    std::vector<double> windowed(to - from);
    const double length = static_cast<double>(to - from);
    for (std::size_t n = 0; n < windowed.size(); ++n) {
        windowed[n] =
            (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / length)) * x[from + n];
    }
    return windowed;
}

// Magnitude of the spectrum of `windowed` at `hz` (Goertzel's recursion).
inline double spectrumAt(const std::vector<double>& windowed, double hz, double rate) {
    const double omega = 2.0 * M_PI * hz / rate;
    const double coefficient = 2.0 * std::cos(omega);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (double sample : windowed) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double re = previous - beforePrevious * std::cos(omega);
    const double im = beforePrevious * std::sin(omega);
    return std::hypot(re, im);
}

// The frequency between lowHz and highHz where x[from, to) is strongest:
// a scan in steps of 1/8 of the window's bin width, refined around the best
// point to a hundredth of a bin.
inline double dominantFrequency(const std::vector<float>& x, std::size_t from, std::size_t to,
                                double rate, double lowHz, double highHz) {
    const std::vector<double> windowed = hannWindowed(x, from, to);
    const double bin = rate / static_cast<double>(to - from);
    double best = lowHz;
    double bestMagnitude = -1.0;
    const auto tryAt = [&](double hz) {
        const double magnitude = spectrumAt(windowed, hz, rate);
        if (magnitude > bestMagnitude) {
            bestMagnitude = magnitude;
            best = hz;
        }
    };
    for (double hz = lowHz; hz <= highHz; hz += bin / 8.0) tryAt(hz);
    const double centre = best;
    for (double hz = centre - bin / 8.0; hz <= centre + bin / 8.0; hz += bin / 100.0) tryAt(hz);
    return best;
}

// In-place radix-2 discrete Fourier transform; data.size() is a power of two.
inline void fft(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * M_PI / static_cast<double>(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> twiddle(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> odd = data[start + k + length / 2] * twiddle;
                data[start + k + length / 2] = data[start + k] - odd;
                data[start + k] += odd;
                twiddle *= step;
            }
        }
    }
}

// Power |X(k)|^2 of bins 0 to N/2 of the discrete Fourier transform of
// `windowed` padded with zeros to N, the next power of two (bin k is at
// k rate / N).
inline std::vector<double> powerSpectrum(const std::vector<double>& windowed) {
    std::size_t n = 1;
    while (n < windowed.size()) n <<= 1;
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < windowed.size(); ++i) x[i] = windowed[i];
    fft(x);
    std::vector<double> power(n / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(x[k]);
    return power;
}

// Semitones from `reference` to `hz`.
inline double semitonesBetween(double hz, double reference) {
    return 12.0 * std::log2(hz / reference);
}

}  // namespace pianotest
