#include "pitch_analysis.hpp"

#include <algorithm>
#include <cmath>

#include "../../unit/piano/signal_measures.hpp"

namespace keyboardtest {

Spectrum spectrumOf(const std::vector<float>& x, std::size_t from, std::size_t to, double rate) {
    to = std::min(to, x.size());
    const std::size_t length = to > from ? to - from : 0;
    std::size_t size = 1;
    while (size < 2 * length) size <<= 1;
    std::vector<std::complex<double>> data(size);
    for (std::size_t n = 0; n < length; ++n) {
        const double hann =
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(length));
        data[n] = hann * x[from + n];
    }
    pianotest::fft(data);
    Spectrum s;
    s.binHz = rate / static_cast<double>(size);
    s.power.resize(size / 2 + 1);
    for (std::size_t k = 0; k < s.power.size(); ++k) s.power[k] = std::norm(data[k]);
    return s;
}

double Spectrum::peakHz(double lowHz, double highHz, double* peakPower) const {
    const auto first = static_cast<std::size_t>(std::max(1.0, std::ceil(lowHz / binHz)));
    const auto last = std::min(power.size() - 2, static_cast<std::size_t>(highHz / binHz));
    if (first > last) return 0.0;
    std::size_t best = first;
    for (std::size_t k = first; k <= last; ++k) {
        if (power[k] > power[best]) best = k;
    }
    if (peakPower) *peakPower = power[best];
    // The centre of the peak: its power-weighted mean frequency within 8
    // cents (0.46 %) and at least two bins either side. A note fed by noise
    // has a ragged peak whose highest bin wanders; its centre wanders less.
    const double span = std::max(2.0, 0.0046 * static_cast<double>(best));
    const auto low = static_cast<std::size_t>(std::max(1.0, static_cast<double>(best) - span));
    const auto high = std::min(power.size() - 1, static_cast<std::size_t>(best + span));
    double weighted = 0.0, total = 0.0;
    for (std::size_t k = low; k <= high; ++k) {
        weighted += static_cast<double>(k) * power[k];
        total += power[k];
    }
    return weighted / total * binHz;
}

double Spectrum::powerBetween(double lowHz, double highHz) const {
    double sum = 0.0;
    const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil(lowHz / binHz)));
    for (std::size_t k = first; k < power.size() && static_cast<double>(k) * binHz <= highHz; ++k)
        sum += power[k];
    return sum;
}

double Spectrum::centroidHz() const {
    double weighted = 0.0, total = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
        weighted += static_cast<double>(k) * binHz * power[k];
        total += power[k];
    }
    return total > 0.0 ? weighted / total : 0.0;
}

double stringFundamental(const Spectrum& s, double nominalHz, int partials, double rate) {
    // Partial n is looked for within a quarter of the fundamental around its
    // predicted place: f0 n (1 + B n^2), with f0 and B from those found so far.
    std::vector<double> ns, ratios, powers;
    double f0 = nominalHz, stretch = 0.0, strongest = 0.0;
    for (int n = 1; n <= partials; ++n) {
        const double predicted = n * (f0 + stretch * n * n);
        if (predicted > 0.4 * rate) break;
        double power = 0.0;
        const double hz =
            s.peakHz(predicted - 0.25 * nominalHz, predicted + 0.25 * nominalHz, &power);
        strongest = std::max(strongest, power);
        ns.push_back(n);
        ratios.push_back(hz / n);
        powers.push_back(power);
        // Least squares of f_n / n on n^2 over the partials strong enough.
        // Weighted by amplitude: a strong partial's peak is the surer one.
        double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        int used = 0;
        for (std::size_t i = 0; i < ns.size(); ++i) {
            if (powers[i] < strongest * 1e-6) continue;
            const double w = std::sqrt(powers[i] / strongest);
            const double x = ns[i] * ns[i];
            ++used;
            sw += w;
            sx += w * x;
            sy += w * ratios[i];
            sxx += w * x * x;
            sxy += w * x * ratios[i];
        }
        const double det = sw * sxx - sx * sx;
        if (used >= 2 && det > 0) {
            stretch = (sw * sxy - sx * sy) / det;
            f0 = (sy - stretch * sx) / sw;
        } else if (used >= 1) {
            f0 = sy / sw;
            stretch = 0.0;
        }
    }
    return f0;
}

}  // namespace keyboardtest
