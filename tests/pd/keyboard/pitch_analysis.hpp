// Pitch and timbre of a recorded note as a listener judges them: the
// fundamental from a long, zero-padded FFT peak (or, for an inharmonic string,
// from a fit of its first partials), and the spectral centroid.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace keyboardtest {

// The power spectrum of x[from, to) under a Hann window, zero-padded to at
// least twice its length (a power of two).
struct Spectrum {
    std::vector<double> power;  // bins 0 .. size/2
    double binHz = 0;

    // The centre of the strongest peak between lowHz and highHz (see the
    // definition); 0 if the range is empty. `peakPower` receives the peak
    // bin's power when given.
    double peakHz(double lowHz, double highHz, double* peakPower = nullptr) const;
    // Power summed over the bins from lowHz to highHz.
    double powerBetween(double lowHz, double highHz) const;
    // Power-weighted mean frequency over the whole spectrum.
    double centroidHz() const;
};

Spectrum spectrumOf(const std::vector<float>& x, std::size_t from, std::size_t to, double rate);

// The fundamental of a string note near `nominalHz` from partials 1 to
// `partials`: each is found near where the partials already found predict it,
// then f_n / n = f0 + b n^2 is fitted by least squares (stiffness stretches
// the partials as n^2). Partials weaker than 60 dB below the strongest, or
// above 40 % of the rate, are left out.
double stringFundamental(const Spectrum& s, double nominalHz, int partials, double rate);

}  // namespace keyboardtest
