// How a struck note sounds, as the mean over many strikes: one noise-struck
// note varies by several dB from one noise sequence to the next, so one
// strike proves nothing. Each strike is a recording that starts at the
// strike; the figures come from the mean power envelope (10 ms windows) and
// the mean power spectrum of 0.05 to 0.5 s after the strike.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "signal_measures.hpp"

namespace pianotest {

class StrikeAverage {
  public:
    static constexpr double kWindowSeconds = 0.01;
    static constexpr double kSpectrumFrom = 0.05;  // seconds after the strike
    static constexpr double kSpectrumTo = 0.5;
    static constexpr double kLevelFrom = 0.1;
    static constexpr double kLevelTo = 0.5;
    static constexpr double kHighBandHz = 2000.0;

    // Strikes at `rate`, each recorded for `seconds` (at least kSpectrumTo).
    StrikeAverage(int rate, double seconds)
        : rate_(rate),
          window_(static_cast<std::size_t>(kWindowSeconds * rate)),
          power_(static_cast<std::size_t>(std::lround(seconds / kWindowSeconds)), 0.0) {}

    double seconds() const { return static_cast<double>(power_.size()) * kWindowSeconds; }
    std::size_t samples() const { return power_.size() * window_; }

    // One strike, recorded from the strike on, samples() long.
    void add(const std::vector<float>& strike) {
        for (std::size_t w = 0; w < power_.size(); ++w) {
            const double level = rms(strike, w * window_, (w + 1) * window_);
            power_[w] += level * level;
        }
        const std::vector<double> spectrum =
            powerSpectrum(hannWindowed(strike, at(kSpectrumFrom), at(kSpectrumTo)));
        if (spectrum_.empty()) spectrum_.assign(spectrum.size(), 0.0);
        for (std::size_t k = 0; k < spectrum.size(); ++k) spectrum_[k] += spectrum[k];
        ++strikes_;
    }

    // Mean power from kLevelFrom to kLevelTo, in dB.
    double levelDb() const {
        double sum = 0.0;
        const std::size_t from = windowAt(kLevelFrom), to = windowAt(kLevelTo);
        for (std::size_t w = from; w < to; ++w) sum += power_[w];
        return 10.0 * std::log10(sum / static_cast<double>((to - from) * strikes_));
    }

    // The share of the spectrum's power above kHighBandHz, in dB; of what
    // lies below topHz, so that a note can be held to one at a lower rate,
    // which has nothing above its half.
    double highBandDb(double topHz = HUGE_VAL) const {
        double all = 0.0, high = 0.0;
        for (std::size_t k = 0; k < spectrum_.size() && binHz(k) < topHz; ++k) {
            all += spectrum_[k];
            if (binHz(k) > kHighBandHz) high += spectrum_[k];
        }
        return 10.0 * std::log10(high / all);
    }

    // The spectral centroid of what lies below topHz, in Hz.
    double centroidHz(double topHz = HUGE_VAL) const {
        double all = 0.0, moment = 0.0;
        for (std::size_t k = 0; k < spectrum_.size() && binHz(k) < topHz; ++k) {
            all += spectrum_[k];
            moment += binHz(k) * spectrum_[k];
        }
        return moment / all;
    }

    // Seconds from the strike until the envelope, past its loudest window,
    // first falls dropDb below it; seconds() when it does not fall that far.
    double fallSeconds(double dropDb) const {
        std::size_t loudest = 0;
        for (std::size_t w = 0; w < power_.size(); ++w) {
            if (power_[w] > power_[loudest]) loudest = w;
        }
        const double floor = power_[loudest] * std::pow(10.0, -dropDb / 10.0);
        std::size_t fallen = loudest;
        while (fallen < power_.size() && power_[fallen] > floor) ++fallen;
        return static_cast<double>(fallen) * kWindowSeconds;
    }
    bool falls(double dropDb) const { return fallSeconds(dropDb) < seconds(); }
    // The fall that tells how fast the note dies: 30 dB, or 20 or 10 dB where
    // it does not fall that far in the recording.
    double telling() const {
        for (double drop : {30.0, 20.0}) {
            if (falls(drop)) return drop;
        }
        return 10.0;
    }

  private:
    std::size_t at(double secondsAfter) const {
        return static_cast<std::size_t>(secondsAfter * rate_);
    }
    std::size_t windowAt(double secondsAfter) const {
        return static_cast<std::size_t>(std::lround(secondsAfter / kWindowSeconds));
    }
    double binHz(std::size_t k) const {
        return static_cast<double>(k) * rate_ / (2.0 * static_cast<double>(spectrum_.size() - 1));
    }

    int rate_;
    std::size_t window_;
    std::vector<double> power_;     // summed over the strikes, per window
    std::vector<double> spectrum_;  // summed over the strikes, per bin
    int strikes_ = 0;
};

}  // namespace pianotest
