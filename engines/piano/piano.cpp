#include "piano/piano.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>

#include "dsp_util.hpp"
#include "piano/piano_tables.hpp"

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kTwoPiDouble = 6.283185307179586;
constexpr float kInvTwoPi = 0.15915494f;
constexpr float kLn10 = 2.3025851f;     // turns decibels / 20 into nepers
constexpr float kTwoLn10 = 4.6051702f;  // the same for squared radii
constexpr float kLn440 = 6.086775f;
constexpr float kKeysPerNeper = 17.31234f;  // 12 / ln 2: semitones per unit of ln(freq)
constexpr float kKeyOf440 = 69.0f;
constexpr float kRoundingHalf = 0.5f;  // truncating key + 0.5 rounds to the nearest key

// The dispersion all-pass coefficient is 3.7 times the scaled stiffness.
constexpr float kAllpassPerStiffness = 3.7f;
// Stiffness at which the coefficient reaches its limit.
constexpr float kMaxStiffness = piano::kMaxAllpassMagnitude / kAllpassPerStiffness;

constexpr float kDetuningPerFactor = 5.0f;
// The loop gain's smoother moves 44.1 / fs of the way per sample: a time
// constant of 1 / 44.1 s.
constexpr float kLoopGainSmoothing = 44.1f;
constexpr float kHeldLoopGain = 0.9996f;
constexpr float kReleasedLoopGainScale = 0.9f;
// Hammer filter: pole = 0.02 - 0.25 brightness + loudPole, gain = (1 - pole) x loudGain.
constexpr float kHammerPoleOffset = 0.02f;
constexpr float kHammerGainOffset = 0.98f;
constexpr float kHammerPolePerBrightness = 0.25f;
constexpr float kHammerLevelScale = 0.2f;     // of the sustain-pedal level
constexpr float kDecibelsToExponent = 0.05f;  // 1/20: amplitude decibels to a power of 10

// Excitation scale factors: the noise spans +-2^31.
constexpr float kStringDriveScale = 1.3969839e-09f;  // 3 x 2^-31
constexpr float kTrebleDriveGain = 2.3283064e-10f;   // 2^-32
constexpr float kTrebleHalfGain = 1.1641532e-10f;    // 2^-33

// The rate the key tables were tuned at. At other rates both paths' per-sample
// poles become per-second ones and their gains are rescaled, so that a note
// has the same level, spectrum and decay at every rate.
constexpr float kTuningRate = 44100.0f;
constexpr float kInvTuningRate = 1.0f / kTuningRate;

constexpr float kDryTapAttackPole = 0.030197384f;  // e^-3.5
constexpr float kDryTapLevel = 0.15f;
constexpr float kOutputGain = 12.0f;

// The equaliser's pole radius is freq x bandwidth / fs, which passes 1 (an
// unstable resonance) for "freq" near half a low rate. Its square is held
// below this; at 44.1 kHz and above it never gets near (0.62 at most).
constexpr float kMaxEqRadiusSquared = 0.98f;

// Bound on the recursive signals of both paths. Every setting of the
// controls is stable held still, but a coefficient set that jumps every block
// (a new "freq" each block, say) can pump energy into the loops without end;
// the bound keeps that finite. Played notes stay two orders of magnitude
// below it, so it never touches their sound.
constexpr float kStateLimit = 1000.0f;

inline float bounded(float value) { return orvex::clampTo(value, -kStateLimit, kStateLimit); }

// Phase of one dispersion section (A + z^-1) / (1 + A z^-1), A = 3.7 stiffness,
// at the angular frequency whose cosine and sine are c and s.
float allpassPhase(float stiffness, float c, float s) {
    const float squared = (stiffness * stiffness) * 13.69f;  // A^2
    return std::atan2((squared - 1.0f) * s, stiffness * 7.4f + (squared + 1.0f) * c);
}

// Phase of 1 + 2 H, the loop response one string sees when both strings carry
// the same signal, H being the shared loop filter.
float loopFilterPhase(const piano::StringTuning& t, float c, float s) {
    const float q = t.loopInvA0;
    const float n1 = t.loopA1 + 4.0f * t.loopB1;
    const float u = 1.0f + (q * t.loopA1) * c;
    const float v = 1.0f + (4.0f * t.loopB0 + n1 * c) * q;
    const float re = (n1 * (q * q)) * ((s * s) * t.loopA1) + u * v;
    const float im = ((q * t.loopA1) * s) * v - (n1 * (q * s)) * u;
    return std::atan2(im, re);
}

// The line delay, in samples, that makes a string tuned to `frequency`
// (angular frequency omega) one period long with its loop filter and three
// dispersion sections.
float stringDelay(const piano::StringTuning& t, float stiffness, float omega, float frequency,
                  float fsOverTwoPi) {
    const float c = std::cos(omega);
    const float s = std::sin(omega);
    return ((loopFilterPhase(t, c, s) + kTwoPi) + 3.0f * allpassPhase(stiffness, c, s)) *
           fsOverTwoPi / frequency;
}

// Read offsets, clamped whatever the delay so that every read stays inside
// the line: `whole` samples back and `spacing` more, neither beyond `longest`.
void setOffsets(piano::DelayRead& read, int64_t whole, int64_t spacing, int32_t longest) {
    read.nearOffset = static_cast<int32_t>(orvex::clampTo<int64_t>(whole, 0, longest));
    read.farOffset = static_cast<int32_t>(orvex::clampTo<int64_t>(whole + spacing, 0, longest));
}

// The line read at `delay` by linear interpolation between two offsets.
piano::DelayRead linearRead(float delay, int32_t longest = piano::kMaxDelayOffset) {
    piano::DelayRead read;
    setOffsets(read, orvex::saturatingTrunc(delay), 1, longest);
    const float below = std::floor(delay);
    read.nearWeight = (below + 1.0f) - delay;
    read.farWeight = delay - below;
    read.allpass = 0.0f;
    return read;
}

// Widest spacing of a read's two taps: enough for 192 kHz.
constexpr int kMaxTapSpacing = 8;

// The line read at `delay` at another rate, losing at every frequency about
// what the tuning rate's read lost: a linear interpolation with the fraction
// tunedFraction, which is two taps one tuning-rate sample (tuningSamples
// samples of this rate) apart, weighted 1 - f and f. Such taps lose
// 2 f (1 - f) (1 - cos(w tuningSamples)) of the power of a sine at w, and
// this loss, spread over the partials, sets how bright a string sounds and
// how its partials die. Here the taps are a whole number of samples R apart
// (the nearest to tuningSamples, or the first above it that can lose as
// much), weighted 1 - g and g so that they lose at the string's angular
// frequency omega exactly what the tuned read lost there; their loss grows
// with frequency as its did. The part of the delay the taps do not give
// comes from a first-order all-pass after them, which loses nothing:
// (eta + z^-1) / (1 + eta z^-1), whose phase delay at omega, between 0.5 and
// 1.5 samples, is set exactly, so that the string stays tuned as with the
// linear read.
piano::DelayRead readAtRate(float delay, float omega, float tunedFraction, float tuningSamples,
                            int32_t longest) {
    // Half the power the tuned read lost at omega.
    const float tunedShare =
        tunedFraction * (1.0f - tunedFraction) * (1.0f - std::cos(omega * tuningSamples));
    int spacing = std::max(1, static_cast<int>(tuningSamples + 0.5f));
    float share = 0.0f;  // g (1 - g)
    for (;; ++spacing) {
        if (!(omega > 0.0f && static_cast<float>(spacing) * omega < kTwoPi * 0.5f) ||
            spacing > kMaxTapSpacing) {
            return linearRead(delay, longest);
        }
        share = tunedShare / (1.0f - std::cos(static_cast<float>(spacing) * omega));
        if (share <= 0.25f) break;
    }
    const float farWeight = 0.5f * (1.0f - std::sqrt(std::max(0.0f, 1.0f - 4.0f * share)));
    const float spacingOmega = static_cast<float>(spacing) * omega;
    const float tapsDelay = std::atan2(farWeight * std::sin(spacingOmega),
                                       (1.0f - farWeight) + farWeight * std::cos(spacingOmega)) /
                            omega;
    const float rest = delay - tapsDelay;
    const float below = std::floor(rest - 0.5f);
    if (!(below >= 0.0f && below + static_cast<float>(spacing) <= static_cast<float>(longest))) {
        return linearRead(delay, longest);
    }
    // The all-pass's phase delay at omega is 1 - 2 atan2(eta sin w, 1 + eta cos w) / w.
    const float halfAdvance = (1.0f - (rest - below)) * omega * 0.5f;
    const float eta = std::sin(halfAdvance) / std::sin(omega - halfAdvance);
    piano::DelayRead read;
    setOffsets(read, static_cast<int64_t>(below), spacing, longest);
    read.nearWeight = 1.0f - farWeight;
    read.farWeight = farWeight;
    read.allpass = eta;
    return read;
}

// Pole radius for a decay of dbPerSecond, given decayRateScale = 0.05 / fs,
// and its square.
struct PoleRadius {
    float r;
    float rSq;
};

PoleRadius decayRadius(float decayRateScale, float dbPerSecond) {
    return {std::exp((decayRateScale * dbPerSecond) * kLn10),
            std::exp((decayRateScale * dbPerSecond) * kTwoLn10)};
}

// A one-pole filter tuned at kTuningRate, moved to a rate where one
// sample is tuningPerSample samples of the tuning rate: the pole p becomes
// p^tuningPerSample (the same time constant) and the gain is scaled by
// (1 - p^tuningPerSample) / (1 - p), which keeps the gain at 0 Hz. A pole
// outside (0, 1) has no time constant and stays as it is.
struct OnePole {
    float pole;
    float gainScale;
};

OnePole onePoleAtRate(float pole, float tuningPerSample) {
    if (tuningPerSample == 1.0f || !(pole > 0.0f && pole < 1.0f)) return {pole, 1.0f};
    const float moved = std::pow(pole, tuningPerSample);
    return {moved, (1.0f - moved) / (1.0f - pole)};
}

// Solves the three equations m[i][0..2] x = m[i][3] by Cramer's rule; false
// when they have no single solution.
bool solveThree(const double (&m)[3][4], double (&x)[3]) {
    const auto det = [&](int replaced) {
        const auto at = [&](int row, int column) {
            return m[row][column == replaced ? 3 : column];
        };
        return at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
               at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
               at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    };
    const double whole = det(-1);
    if (!(std::fabs(whole) > 0.0)) return false;
    for (int i = 0; i < 3; ++i) x[i] = det(i) / whole;
    return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
}

// The shared loop filter moved to the rate fs so that at the note's
// frequency it is the same complex value as at the tuning rate: H there sets
// not only the loss of a period but how the two detuned strings share it, and
// so the two-stage decay of the note. With H' = (c0 + c1 z^-1) / (1 + d z^-1)
// fixed at one frequency, c0 and c1 follow linearly from d, and asking the
// loss |1 + 2 H'|^2 to meet the tuning rate's at one more frequency gives a
// quadratic in d. Of the stable filters so found for each of kLossMatchHz,
// the one whose loss over kLossCheckHz strays least from the tuning rate's is
// taken (a first-order filter cannot follow it everywhere once the band is
// squeezed into a lower rate's). Where none is stable and keeps the loss
// within what the string can take (only for controls far outside their
// ranges), the filter stays as tuned, which is stable at any rate.
constexpr double kLossMatchHz[] = {2000.0, 3000.0, 4000.0, 6000.0};
constexpr double kLossCheckHz[] = {1000.0, 2000.0, 3000.0, 4000.0};
// Match and check frequencies stay below this share of the lower of the two
// rates, where the partials that carry a string note's brightness lie.
constexpr double kLossBandShare = 0.4;

void loopFilterMatchedAt(piano::StringTuning& t, double fs, double hz) {
    using Complex = std::complex<double>;
    const double q = t.loopInvA0;
    const double tunedB0 = t.loopB0, tunedB1 = t.loopB1, tunedA1 = t.loopA1;
    const auto tunedH = [&](double atHz) {
        const Complex z1 = std::polar(1.0, -kTwoPiDouble * atHz / kTuningRate);
        return 2.0 * q * (tunedB0 + tunedB1 * z1) / (1.0 + q * tunedA1 * z1);
    };
    const double band = kLossBandShare * std::min(fs, static_cast<double>(kTuningRate));
    if (!(hz > 0.0 && hz < 0.5 * band)) return;
    const Complex target = tunedH(hz);
    const Complex e0 = std::polar(1.0, -kTwoPiDouble * hz / fs);
    // c0 + c1 e0 = target (1 + d e0).
    const auto coefficients = [&](double d, double& c0, double& c1) {
        const Complex x = target * (1.0 + d * e0);
        c1 = x.imag() / e0.imag();
        c0 = x.real() - c1 * e0.real();
    };
    // |1 + 2 H'|^2 at the point z1 of the unit circle (z1 standing for z^-1).
    const auto lossAt = [](double c0, double c1, double d, Complex z1) {
        return std::norm(1.0 + 2.0 * (c0 + c1 * z1) / (1.0 + d * z1));
    };
    constexpr int kChecks = sizeof(kLossCheckHz) / sizeof(kLossCheckHz[0]);
    Complex checkZ[kChecks];
    double tunedCheckLoss[kChecks];
    int checks = 0;
    for (double checkHz : kLossCheckHz) {
        if (!(checkHz < band)) break;
        checkZ[checks] = std::polar(1.0, -kTwoPiDouble * checkHz / fs);
        tunedCheckLoss[checks] = std::norm(1.0 + 2.0 * tunedH(checkHz));
        ++checks;
    }
    double c0a, c1a, c0b, c1b;
    coefficients(0.0, c0a, c1a);
    coefficients(1.0, c0b, c1b);
    double bestError = HUGE_VAL, bestD = 0.0;
    for (double matchHz : kLossMatchHz) {
        if (!(matchHz < band)) break;
        const double loss = std::norm(1.0 + 2.0 * tunedH(matchHz));
        const Complex em = std::polar(1.0, -kTwoPiDouble * matchHz / fs);
        // 1 + d em + 2 (c0 + c1 em) = n0 + d n1, and |n0 + d n1|^2 = loss |1 + d em|^2.
        const Complex n0 = 1.0 + 2.0 * (c0a + c1a * em);
        const Complex n1 = em + 2.0 * ((c0b - c0a) + (c1b - c1a) * em);
        const double a = std::norm(n1) - loss;
        const double b = 2.0 * ((n0 * std::conj(n1)).real() - loss * em.real());
        const double c = std::norm(n0) - loss;
        const double discriminant = b * b - 4.0 * a * c;
        if (!(discriminant >= 0.0) || !(std::fabs(a) > 0.0)) continue;
        for (double sign : {-1.0, 1.0}) {
            const double d = (-b + sign * std::sqrt(discriminant)) / (2.0 * a);
            if (!(std::fabs(d) < 0.95)) continue;
            double c0, c1;
            coefficients(d, c0, c1);
            // |L'|^2 is monotonic in cos(w): its largest value is at 0 Hz or half the rate.
            if (!(lossAt(c0, c1, d, 1.0) <= 1.0 && lossAt(c0, c1, d, -1.0) <= 1.0)) continue;
            double error = 0.0;
            for (int i = 0; i < checks; ++i) {
                const double stray = lossAt(c0, c1, d, checkZ[i]) / tunedCheckLoss[i] - 1.0;
                error += stray * stray;
            }
            if (error < bestError) {
                bestError = error;
                bestD = d;
            }
        }
    }
    if (!(bestError < HUGE_VAL)) return;
    double c0, c1;
    coefficients(bestD, c0, c1);
    // In the loop's form, H = ((b0 + b1 z^-1) 2 - a1 y[n - 1]) invA0 with invA0 = 1.
    t.loopB0 = static_cast<float>(0.5 * c0);
    t.loopB1 = static_cast<float>(0.5 * c1);
    t.loopA1 = static_cast<float>(bestD);
    t.loopInvA0 = 1.0f;
}

// The output equaliser moved to the rate fs. Its band-pass, K (1 - z^-2) /
// (1 - a z^-1 + b z^-2) with the zeros at 0 Hz and half the rate, has at the
// tuning rate a small radius, so that it is nearly 1 - z^-2: a broad peak at
// a quarter of the tuning rate, 11 kHz, which at another rate would move with
// it. At the new rate a, b and K are chosen so that its power gain meets
// that of the tuning rate at 2 kHz, 5 kHz and the peak (or 0.36 fs below
// it): 4 K^2 (1 - c^2) / |den|^2 with |den|^2 = ((1 - b)^2 + a^2) - 2 a (1 + b) c
// + 4 b c^2 in c = cos(w), so |den|^2 / K^2 = u0 + u1 c + u2 c^2 is found by
// a linear solve, and b from (1 - b^2)^2 + 4 b^2 (u1 / u2)^2 = 4 b (u0 / u2)
// (1 + b)^2; then K^2 = 4 b / u2 and a = -2 b u1 / (u2 (1 + b)). Of the
// roots that give a stable filter and a positive K^2, the one nearer the
// tuning rate's gain between the matched points is taken; without one the
// equaliser stays as it is.
void equaliserAtRate(piano::NoteParameters& p, double fs, double tunedRadius, double tunedAngle) {
    const double tunedA = 2.0 * tunedRadius * std::cos(tunedAngle);
    const double tunedB = tunedRadius * tunedRadius;
    const double tunedK = static_cast<double>(p.eqInputGain) * (1.0 - tunedB) * 0.5;
    const auto tunedPower = [&](double hz) {
        const std::complex<double> z = std::polar(1.0, -kTwoPiDouble * hz / kTuningRate);
        return std::norm(tunedK * (1.0 - z * z) / (1.0 - tunedA * z + tunedB * z * z));
    };
    const double hz[3] = {2000.0, 5000.0, std::min(0.25 * kTuningRate, 0.36 * fs)};
    double m[3][4];
    for (int i = 0; i < 3; ++i) {
        const double c = std::cos(kTwoPiDouble * hz[i] / fs);
        m[i][0] = 1.0;
        m[i][1] = c;
        m[i][2] = c * c;
        m[i][3] = 4.0 * (1.0 - c * c) / tunedPower(hz[i]);
    }
    double u[3];
    if (!solveThree(m, u) || !(std::fabs(u[2]) > 0.0)) return;
    // The quartic b^4 - 4 sigma b^3 + (4 rho^2 - 8 sigma - 2) b^2 - 4 sigma b + 1
    // is palindromic: with t = b + 1/b it is t^2 - 4 sigma t + 4 rho^2 - 8 sigma
    // - 4 = 0, and each real t with |t| >= 2 gives one b inside the unit circle.
    const double rho = u[1] / u[2], sigma = u[0] / u[2];
    const double discriminant = 16.0 * sigma * sigma - 4.0 * (4.0 * rho * rho - 8.0 * sigma - 4.0);
    if (!(discriminant >= 0.0)) return;
    const auto powerAt = [&](double a, double b, double kSquared, double hz) {
        const std::complex<double> z = std::polar(1.0, -kTwoPiDouble * hz / fs);
        return kSquared * std::norm((1.0 - z * z) / (1.0 - a * z + b * z * z));
    };
    constexpr double kCheckHz = 3500.0;  // between the matched points: picks between two roots
    double bestError = HUGE_VAL;
    for (double sign : {-1.0, 1.0}) {
        const double t = 2.0 * sigma + sign * 0.5 * std::sqrt(discriminant);
        if (!(t * t >= 4.0)) continue;
        const double b = 0.5 * (t - std::copysign(std::sqrt(t * t - 4.0), t));
        const double kSquared = 4.0 * b / u[2];
        const double a = -2.0 * b * u[1] / (u[2] * (1.0 + b));
        if (!(kSquared > 0.0 && std::fabs(a) < 1.0 + b && std::fabs(b) < 1.0)) continue;
        const double error =
            std::fabs(std::log(powerAt(a, b, kSquared, kCheckHz) / tunedPower(kCheckHz)));
        if (!(error < bestError) || p.eqInputGain == 0.0f) continue;
        bestError = error;
        p.eqTwoRCos = static_cast<float>(a);
        p.eqRadiusSquared = static_cast<float>(b);
        p.eqOutputGain = static_cast<float>(std::sqrt(kSquared) / p.eqInputGain);
    }
}

// The reciprocal of a two-pole resonator's gain at angular frequency w:
// the magnitude of 1 - 2 r cos(w0) z^-1 + r^2 z^-2 at z = e^(jw), from r,
// cos(w0) of its own frequency and cos(w). With the radius set by a decay in
// dB per second and the frequencies in Hz, the gain grows about as fs^2.
float resonatorDepth(float r, float cosResonance, float cosAt) {
    const float inPhase = (1.0f + r * r) * cosAt - (r + r) * cosResonance;
    const float quadrature = 1.0f - r * r;  // times sin(w)
    return std::sqrt(inPhase * inPhase + (quadrature * quadrature) * (1.0f - cosAt * cosAt));
}

}  // namespace

void piano::buildUserInterface(UI* ui) {
    ui->openVerticalBox("piano");
    ui->openHorizontalBox("Basic_Parameters");
    ui->declare(&freq, "1", "");
    ui->declare(&freq, "tooltip", "Tone frequency");
    ui->declare(&freq, "unit", "Hz");
    ui->addNumEntry("freq", &freq, 440.0f, 20.0f, 20000.0f, 1.0f);
    ui->declare(&gain, "1", "");
    ui->declare(&gain, "tooltip", "Gain (value between 0 and 1)");
    ui->addNumEntry("gain", &gain, 1.0f, 0.0f, 1.0f, 0.01f);
    ui->declare(&gate, "1", "");
    ui->declare(&gate, "tooltip", "noteOn = 1, noteOff = 0");
    ui->addButton("gate", &gate);
    ui->closeBox();
    ui->openVerticalBox("Physical_Parameters");
    ui->declare(&brightnessFactor, "2", "");
    ui->declare(&brightnessFactor, "tooltip", "A value between 0 and 1");
    ui->addHorizontalSlider("Brightness_Factor", &brightnessFactor, 0.0f, 0.0f, 1.0f, 0.01f);
    ui->declare(&detuningFactor, "2", "");
    ui->declare(&detuningFactor, "tooltip", "A value between 0 and 1");
    ui->addHorizontalSlider("Detuning_Factor", &detuningFactor, 0.1f, 0.0f, 1.0f, 0.01f);
    ui->declare(&hammerHardness, "2", "");
    ui->declare(&hammerHardness, "tooltip", "A value between 0 and 1");
    ui->addHorizontalSlider("Hammer_Hardness", &hammerHardness, 0.1f, 0.0f, 1.0f, 0.01f);
    ui->declare(&stiffnessFactor, "2", "");
    ui->declare(&stiffnessFactor, "tooltip", "A value between 0 and 1");
    ui->addHorizontalSlider("Stiffness_Factor", &stiffnessFactor, 0.28f, 0.0f, 1.0f, 0.01f);
    ui->closeBox();
    ui->closeBox();
}

void piano::instanceConstants(int rate) {
    sampleRate = rate;
    const float fs = orvex::clampedRate(rate);
    const float inv = 1.0f / fs;
    invFsSquared = inv * inv;
    fsOverTwoPi = fs * kInvTwoPi;
    twoPiOverFs = inv * kTwoPi;
    smoothGain = inv * kLoopGainSmoothing;
    smoothPole = 1.0f - smoothGain;
    dryTapDecayScale = inv * 7.0f;
    releasePole = std::exp(-(5.0f * inv));
    hammerAttackScale = inv * 10.0f;
    hammerLengthScale = fs * 0.1f;
    hammerTailPole = std::exp(-(0.5f * inv));
    twoOverFs = inv + inv;
    decayRateScale = inv * 0.05f;
    tuningPerSample = kTuningRate * inv;
    noiseScale = std::sqrt(fs * kInvTuningRate);
    tuningDecayRateScale = kInvTuningRate * 0.05f;
    tuningTwoPiOverFs = kInvTuningRate * kTwoPi;
    noteParametersCurrent = false;
}

void piano::instanceResetUserInterface() {
    freq = 440.0f;
    stiffnessFactor = 0.28f;
    gain = 1.0f;
    detuningFactor = 0.1f;
    hammerHardness = 0.1f;
    gate = 0.0f;
    brightnessFactor = 0.0f;
}

void piano::instanceClear() {
    std::memset(&state, 0, offsetof(SignalState, stringDelay1));
    linesCleared.clear();
    // Both paths start from the next block's key.
    pathsTuned = false;
}

void piano::metadata(Meta* m) {
    m->declare("name", "piano");
    m->declare("description", "WaveGuide Commuted Piano");
    m->declare("filename", "piano");
    m->declare("version", "1.0");
    m->declare("author", "orvex developers");
    m->declare("copyright", "orvex developers");
    m->declare("license", "BSD-3-Clause");
    m->declare("compile_options", "-ffast-math -fno-finite-math-only");
    m->declare("precision", "single");
    m->declare("basics.lib/name", "orvex basics");
    m->declare("basics.lib/version", "1.0");
    m->declare("basics.lib/author", "orvex developers");
    m->declare("basics.lib/copyright", "orvex developers");
    m->declare("basics.lib/license", "BSD-3-Clause");
    m->declare("delays.lib/name", "orvex delays");
    m->declare("delays.lib/version", "1.0");
    m->declare("delays.lib/author", "orvex developers");
    m->declare("delays.lib/copyright", "orvex developers");
    m->declare("delays.lib/license", "BSD-3-Clause");
    m->declare("filters.lib/name", "orvex filters");
    m->declare("filters.lib/version", "1.0");
    m->declare("filters.lib/author", "orvex developers");
    m->declare("filters.lib/copyright", "orvex developers");
    m->declare("filters.lib/license", "BSD-3-Clause");
    m->declare("noises.lib/name", "orvex noises");
    m->declare("noises.lib/version", "1.0");
    m->declare("noises.lib/author", "orvex developers");
    m->declare("noises.lib/copyright", "orvex developers");
    m->declare("noises.lib/license", "BSD-3-Clause");
}

void piano::updateNoteParameters() {
    const bool changed = orvex::storeChangedBits(derivedFrom, freq, gain, gate, brightnessFactor,
                                                 detuningFactor, hammerHardness, stiffnessFactor);
    if (changed || !noteParametersCurrent) {
        noteParametersCurrent = true;
        deriveNoteParameters();
    } else if (pathsTuned) {
        return;
    }

    // Each path keeps the tuning of the last key that excited it; after a clear
    // both take the current key.
    const bool stringKey = note.keyNumber <= kHighestStringKey;
    // After a clear the loop gain starts at 0, as its smoother's state does
    // at 44100 Hz; at other rates that is a loss of 1.
    if (!pathsTuned && tuningPerSample != 1.0f) state.loopLoss[1] = 1.0f;
    if (stringKey || !pathsTuned) stringTuning = note.strings;
    if (!stringKey || !pathsTuned) trebleTuning = note.treble;
    pathsTuned = true;
}

void piano::deriveNoteParameters() {
    NoteParameters& p = note;
    StringTuning& st = p.strings;
    TrebleTuning& tt = p.treble;

    // Key number: the nearest key, halves upward. The conversion saturates, so
    // a freq of 0 gives the lowest integer, +inf the highest, and a negative or
    // NaN freq key 0; every table is flat out there.
    p.keyNumber = orvex::saturatingTrunc((kKeyOf440 + kRoundingHalf) +
                                         (std::log(freq) - kLn440) * kKeysPerNeper);
    const float k = static_cast<float>(p.keyNumber);
    const bool stringKey = p.keyNumber <= kHighestStringKey;
    const bool atTuningRate = tuningPerSample == 1.0f;

    // The two strings, detuned around freq.
    p.detuneHz = (detuningFactor * kDetuningPerFactor) * getValueDetuningHz(k);
    const float f1 = freq + p.detuneHz;
    const float f2 = freq - p.detuneHz;
    const float omega1 = f1 * twoPiOverFs;
    const float omega2 = twoPiOverFs * f2;

    // Dispersion, limited to the stable range; the delay tuning reads the same.
    p.stiffness = orvex::clampTo(stiffnessFactor * getValueStiffnessCoefficient(k), -kMaxStiffness,
                                 kMaxStiffness);
    // At another rate each section's pole, -A, moves as a one-pole filter's
    // does, which keeps its delay in seconds across the low partials.
    float sectionStiffness = p.stiffness;
    if (!atTuningRate) {
        const OnePole section = onePoleAtRate(-p.stiffness * kAllpassPerStiffness, tuningPerSample);
        sectionStiffness = -section.pole / kAllpassPerStiffness;
    }
    st.allpassCoefficient = sectionStiffness * kAllpassPerStiffness;

    // Shared loop filter: gain of one period for the key's decay rate, a zero
    // and a pole.
    const float periodGain =
        std::exp(((getValueSingleStringDecayRate(k) * kDecibelsToExponent) / freq) * kLn10);
    const float zero = getValueSingleStringZero(k);
    const float pole = getValueSingleStringPole(k);
    st.loopB0 = (zero - 1.0f) + (1.0f - pole) * periodGain;
    st.loopB1 = pole * (1.0f - zero) - (zero * periodGain) * (1.0f - pole);
    st.loopA1 = (zero * periodGain) * (1.0f - pole) - (pole * (1.0f - zero)) * 3.0f;
    st.loopInvA0 = 1.0f / ((1.0f - zero) * 3.0f - (1.0f - pole) * periodGain);

    // Delay lengths of both strings, read by linear interpolation at the
    // tuning rate. At another rate the loop filter is moved to it, and each
    // string's read loses across the partials what it loses at the tuning
    // rate.
    if (atTuningRate) {
        st.string1 = linearRead(stringDelay(st, p.stiffness, omega1, f1, fsOverTwoPi));
        st.string2 = linearRead(stringDelay(st, p.stiffness, omega2, f2, fsOverTwoPi));
    } else {
        const float tuningFsOverTwoPi = kTuningRate * kInvTwoPi;
        const float tuningOmega1 = f1 * tuningTwoPiOverFs;
        const float tuningOmega2 = f2 * tuningTwoPiOverFs;
        const piano::DelayRead tuned1 =
            linearRead(stringDelay(st, p.stiffness, tuningOmega1, f1, tuningFsOverTwoPi));
        const piano::DelayRead tuned2 =
            linearRead(stringDelay(st, p.stiffness, tuningOmega2, f2, tuningFsOverTwoPi));
        loopFilterMatchedAt(st, static_cast<double>(kTuningRate / tuningPerSample), freq);
        const float tuningSamples = 1.0f / tuningPerSample;
        st.string1 = readAtRate(stringDelay(st, sectionStiffness, omega1, f1, fsOverTwoPi), omega1,
                                tuned1.farWeight, tuningSamples, kLongestReadAtRate);
        st.string2 = readAtRate(stringDelay(st, sectionStiffness, omega2, f2, fsOverTwoPi), omega2,
                                tuned2.farWeight, tuningSamples, kLongestReadAtRate);
    }

    // Loop gain: held near 1, lowered on release.
    const float loopGainGoal = (gate * kHeldLoopGain) + ((1.0f - gate) * kReleasedLoopGainScale) *
                                                            getValueReleaseLoopGain(k);
    p.loopGainTarget = loopGainGoal * smoothGain;
    p.loopLossTarget = 0.0f;  // not used at the tuning rate
    p.loopLossPole = 0.0f;
    if (!atTuningRate) {
        // Near 1 a float cannot follow a smoother's small steps: at 192 kHz
        // the gain would stop up to 1e-4 short of its goal, where a held
        // string loses only 4e-4 a period, and ring markedly shorter. At other
        // rates the gain is 1 less a smoothed loss, which a float holds
        // finely, gliding toward 1 less the gain the tuning rate's smoother
        // settles at, with the same time constant.
        const float tuningGain = kInvTuningRate * kLoopGainSmoothing;
        const float tuningPole = 1.0f - tuningGain;
        const double settled = static_cast<double>(loopGainGoal * tuningGain) /
                               (1.0 - static_cast<double>(tuningPole));
        p.loopLossPole = std::pow(tuningPole, tuningPerSample);
        p.loopLossTarget =
            static_cast<float>((1.0 - settled) * (1.0 - static_cast<double>(p.loopLossPole)));
    }

    // DC blockers of both paths and the treble low-pass.
    // Both DC blockers and the treble low-pass share the pole -a1, moved to
    // the rate; each blocker keeps its gain of 1 at half the rate.
    const float a1 = getValueDCBa1(k);
    const OnePole dcBlocker = onePoleAtRate(-a1, tuningPerSample);
    st.dcA1 = -dcBlocker.pole;
    st.dcGain = (1.0f - st.dcA1) * 0.5f;
    tt.dcA1 = st.dcA1;
    tt.dcGain = st.dcGain;
    tt.lowPassA1 = st.dcA1;
    tt.trebleLowGain = (1.0f - a1) * dcBlocker.gainScale;

    // Hammer filter, its stages moved to the rate.
    const float loudPoleValue = getValueLoudPole(k);
    const float hammerPole =
        (kHammerPoleOffset - brightnessFactor * kHammerPolePerBrightness) + loudPoleValue;
    const float hammerGain =
        ((brightnessFactor * kHammerPolePerBrightness + kHammerGainOffset) - loudPoleValue) *
        getValueLoudGain(k);
    const OnePole hammer = onePoleAtRate(hammerPole, tuningPerSample);
    p.hammerPole = hammer.pole;
    p.hammerGain = hammerGain * hammer.gainScale;

    // Excitation routing. The noise has the same level per sample at every
    // rate, so its density per hertz falls as the rate rises: both paths take
    // it scaled by sqrt(fs / kTuningRate).
    p.stringDrive = stringKey ? (p.hammerGain * kStringDriveScale) * noiseScale : 0.0f;
    p.trebleDriveGain = stringKey ? 0.0f : kTrebleDriveGain * noiseScale;
    p.trebleHalfGain = stringKey ? 0.0f : kTrebleHalfGain * noiseScale;

    // Envelopes.
    p.dryTapPole = std::exp(-(dryTapDecayScale / (gain * getValueDryTapAmpT60(k))));
    p.hammerAttackPole = std::exp(-(hammerAttackScale / hammerHardness));
    p.hammerLength = hammerHardness * hammerLengthScale;
    p.hammerLevel = getValueSustainPedalLevel(k) * kHammerLevelScale;
    p.hammerReleasePole = (1.0f - gate) * releasePole;
    p.gateOn = gate > 0.0f ? 1 : 0;
    p.gateBelowOne = gate < 1.0f ? 1 : 0;

    // Equaliser: a resonance of radius freq b / fs at the strike position's angle.
    const float bandwidth = getValueEQBandWidthFactor(k);
    p.eqRadiusSquared = ((freq * bandwidth) * (freq * bandwidth)) * invFsSquared;
    p.eqOutputGain = (1.0f - p.eqRadiusSquared) * 0.5f;
    p.eqInputGain = getValueEQGain(k);
    p.eqTwoRCos = ((freq * twoOverFs) * bandwidth) *
                  std::cos((twoPiOverFs * freq) / getValueStrikePosition(k));
    if (p.eqRadiusSquared > kMaxEqRadiusSquared) {
        p.eqTwoRCos *= std::sqrt(kMaxEqRadiusSquared / p.eqRadiusSquared);
        p.eqRadiusSquared = kMaxEqRadiusSquared;
        p.eqOutputGain = (1.0f - p.eqRadiusSquared) * 0.5f;
    }
    if (!atTuningRate) {
        const double tunedRadius = static_cast<double>(freq) * bandwidth / kTuningRate;
        const double tunedAngle =
            kTwoPiDouble * freq / (kTuningRate * static_cast<double>(getValueStrikePosition(k)));
        equaliserAtRate(p, kTuningRate / tuningPerSample, tunedRadius, tunedAngle);
    }

    // Treble resonators: three partials and the two-stage decay of the first.
    const float ratio = std::exp((getValueSecondStageAmpRatio(k) * kDecibelsToExponent) * kLn10);
    const float omega = freq * twoPiOverFs;
    const float tuningOmega = freq * tuningTwoPiOverFs;
    const float secondFactor = getValueSecondPartialFactor(k);
    const float thirdFactor = getValueThirdPartialFactor(k);
    // A partial above half the rate would ring at its alias: it is left out
    // instead, its resonator of radius 0 passing its input through.
    const auto carried = [&](float partialFactor) {
        return atTuningRate || (freq * partialFactor) * twoOverFs <= 1.0f;
    };
    const auto radius = [&](float scale, float dbPerSecond, bool sounding) {
        return sounding ? decayRadius(scale, dbPerSecond) : PoleRadius{0.0f, 0.0f};
    };
    const PoleRadius first1 = decayRadius(decayRateScale, getValuer1_1db(k));
    const PoleRadius first2 = decayRadius(decayRateScale, getValuer1_2db(k));
    const PoleRadius second = radius(decayRateScale, getValuer2db(k), carried(secondFactor));
    const PoleRadius third = radius(decayRateScale, getValuer3db(k), carried(thirdFactor));
    tt.cos0 = std::cos(omega);
    const float cos2 = std::cos(omega * secondFactor);
    const float cos3 = std::cos(omega * thirdFactor);
    tt.partial3Coef = third.r * cos3 + third.r * cos3;
    tt.r3Sq = third.rSq;
    tt.partial2Coef = second.r * cos2 + second.r * cos2;
    tt.r2Sq = second.rSq;
    tt.partial1Coef = tt.cos0 * first1.r + tt.cos0 * first1.r;
    tt.r11Sq = first1.rSq;

    // Each resonator's gain at the fundamental, which carries nearly all of
    // a treble note's power, is held to that of the tuning rate. The
    // difference at the third partial's input has a gain of about omega, which
    // falls as 1 / fs. The two-stage section needs no scaling: its zeros lie
    // between its poles and those of the first partial, and its gain at the
    // fundamental, near 1 - ratio + ratio r1_1db / r1_2db, is the same at every
    // rate.
    const float tuningCos0 = std::cos(tuningOmega);
    const auto gainScale = [&](float r, float cosine, float dbPerSecond, float partialFactor) {
        if (atTuningRate) return 1.0f;
        return resonatorDepth(r, cosine, tt.cos0) /
               resonatorDepth(decayRadius(tuningDecayRateScale, dbPerSecond).r,
                              std::cos(tuningOmega * partialFactor), tuningCos0);
    };
    const float bq4Gain = getValueBq4_gEarBalled(k);
    tt.bq4Gain =
        (bq4Gain * gainScale(third.r, cos3, getValuer3db(k), thirdFactor)) / tuningPerSample;
    tt.bq4Gain2 = (bq4Gain + bq4Gain) * gainScale(second.r, cos2, getValuer2db(k), secondFactor);
    tt.partial1Gain = gainScale(first1.r, tt.cos0, getValuer1_1db(k), 1.0f);
    const float mix1 = (1.0f - ratio) * first2.r + ratio * first1.r;
    tt.twoStageMix1 = mix1 + mix1;
    tt.twoStageMix2 = (1.0f - ratio) * first2.rSq + ratio * first1.rSq;
    tt.twoStageR2 = first2.r + first2.r;
    tt.r12Sq = first2.rSq;
}

template <bool kMovedRate>
__attribute__((always_inline)) inline void piano::renderBlock(int count, float* output) {
    const StringTuning& st = stringTuning;
    SignalState& s = state;
    const NoteParameters& p = note;
    const TrebleTuning& tt = trebleTuning;
    const float gateValue = gate;
    const float allpass = st.allpassCoefficient;
    float* __restrict out = output;

    // The recursive state in locals for the block: each holds the value of the
    // previous sample (the [1] element; the "Before" ones the [2] element).
    uint32_t writeIndex = s.writeIndex;
    int32_t noiseState = s.noiseState;
    float gateClock = s.gateClock[1];
    float loopGain = s.loopGain[1];
    float loopLoss = s.loopLoss[1];
    float dryTapEnv = s.dryTapEnv[1];
    float hammerEnv = s.hammerEnv[1];
    float stringHammer[4], trebleHammer[4];
    for (int stage = 0; stage < 4; ++stage) {
        stringHammer[stage] = s.stringHammer[stage][1];
        trebleHammer[stage] = s.trebleHammer[stage][1];
    }
    float stringDc = s.stringDc[1];
    float stringIn1 = s.stringIn1[1];
    float stringIn2 = s.stringIn2[1];
    float dispersion1[2] = {s.dispersion1[0][1], s.dispersion1[1][1]};
    float dispersion2[2] = {s.dispersion2[0][1], s.dispersion2[1][1]};
    float stringSum = s.stringSum[1];
    float loopFilterOut = s.loopFilterOut[1];
    float feedback1 = s.feedback1[1];
    float feedback2 = s.feedback2[1];
    float eqState = s.eqState[1], eqStateBefore = s.eqState[2];
    float trebleDrive = s.trebleDrive[1];
    float trebleFir = s.trebleFir[1];
    float trebleDc = s.trebleDc[1];
    float partial3 = s.partial3[1], partial3Before = s.partial3[2];
    float partial2 = s.partial2[1], partial2Before = s.partial2[2];
    float partial1 = s.partial1[1], partial1Before = s.partial1[2];
    float twoStageDecay = s.twoStageDecay[1], twoStageDecayBefore = s.twoStageDecay[2];
    float trebleOut = s.trebleOut[1];
    float stringTaps1 = s.stringTaps1[1];
    float stringTaps2 = s.stringTaps2[1];
    float stringRead1 = s.stringRead1[1];
    float stringRead2 = s.stringRead2[1];

    for (int j = 0; j < count; ++j) {
        const uint32_t w = writeIndex & kStringMask;

        // Gate clock: 1 at the sample the gate opens, then counting up.
        const float clock = gateValue * gateClock;
        gateClock = clock + 1.0f;

        // Loop gain, smoothed toward its target: at other rates 1 less a
        // smoothed loss.
        float stringLoopGain;
        if constexpr (kMovedRate) {
            loopLoss = p.loopLossTarget + loopLoss * p.loopLossPole;
            stringLoopGain = 1.0f - loopLoss;
        } else {
            loopGain = p.loopGainTarget + loopGain * smoothPole;
            stringLoopGain = loopGain;
        }

        // Noise.
        noiseState = orvex::nextNoise(noiseState);
        const float noise = static_cast<float>(noiseState);

        // Dry-tap envelope: a jump at the first sample of a note, then decay.
        const int trigger = p.gateOn & (clock < 2.0f);
        const int hold = p.gateBelowOne | (clock >= 2.0f);
        // The attack and the decay pole are alternatives: a gate between 0 and 1
        // would otherwise add them into a pole above 1.
        const float dryPole = trigger ? kDryTapAttackPole : static_cast<float>(hold) * p.dryTapPole;
        dryTapEnv =
            dryPole * dryTapEnv + (static_cast<float>(trigger) * kDryTapLevel) * (1.0f - dryPole);

        // Hammer-contact envelope: rises while the hammer touches the string.
        const bool contact = clock < p.hammerLength;
        const float inner = contact ? p.hammerAttackPole : hammerTailPole;
        const float hammerPoleNow = p.hammerReleasePole + gateValue * inner;
        const float hammerTarget = static_cast<float>(p.gateOn != 0 && contact) * p.hammerLevel;
        hammerEnv = hammerPoleNow * hammerEnv + hammerTarget * (1.0f - hammerPoleNow);

        // Excitation.
        const float e = (hammerEnv + dryTapEnv) * noise;

        // String path: hammer filter and DC blocker.
        const float stringHammerLastBefore = stringHammer[3];
        stringHammer[0] = p.stringDrive * e + p.hammerPole * stringHammer[0];
        for (int stage = 1; stage < 4; ++stage) {
            stringHammer[stage] =
                p.hammerGain * stringHammer[stage - 1] + p.hammerPole * stringHammer[stage];
        }
        stringDc = (-st.dcGain * stringHammerLastBefore - st.dcA1 * stringDc) +
                   st.dcGain * stringHammer[3];

        // String 1: input, then three dispersion sections into the line.
        const uint32_t previous = (w - 1u) & kStringMask;
        const float stringIn1Before = stringIn1;
        stringIn1 = (stringDc + feedback1) * stringLoopGain;
        const float section1 = stringIn1Before + (stringIn1 - dispersion1[0]) * allpass;
        const float section2 = dispersion1[0] + (section1 - dispersion1[1]) * allpass;
        s.stringDelay1[w] = dispersion1[1] + (section2 - s.stringDelay1[previous]) * allpass;
        dispersion1[0] = section1;
        dispersion1[1] = section2;

        // String 2: the loop gain scales only the feedback.
        const float stringIn2Before = stringIn2;
        stringIn2 = stringDc + stringLoopGain * feedback2;
        const float section1b = stringIn2Before + (stringIn2 - dispersion2[0]) * allpass;
        const float section2b = dispersion2[0] + (section1b - dispersion2[1]) * allpass;
        s.stringDelay2[w] = dispersion2[1] + (section2b - s.stringDelay2[previous]) * allpass;
        dispersion2[0] = section1b;
        dispersion2[1] = section2b;

        // Treble path: two-tap filter, DC blocker and hammer filter.
        const float trebleDriveBefore = trebleDrive;
        trebleDrive = p.trebleDriveGain * e;
        const float trebleFirBefore = trebleFir;
        trebleFir = -(trebleDriveBefore * 0.5f) - e * p.trebleHalfGain;
        trebleDc = (-tt.dcGain * trebleFirBefore - tt.dcA1 * trebleDc) + tt.dcGain * trebleFir;
        const float trebleHammerLastBefore = trebleHammer[3];
        trebleHammer[0] = p.hammerGain * trebleDc + p.hammerPole * trebleHammer[0];
        for (int stage = 1; stage < 4; ++stage) {
            trebleHammer[stage] =
                p.hammerGain * trebleHammer[stage - 1] + p.hammerPole * trebleHammer[stage];
        }

        // String outputs, read after this sample's writes.
        float s1 =
            st.string1.nearWeight * s.stringDelay1[(w - st.string1.nearOffset) & kStringMask] +
            st.string1.farWeight * s.stringDelay1[(w - st.string1.farOffset) & kStringMask];
        float s2 =
            st.string2.nearWeight * s.stringDelay2[(w - st.string2.nearOffset) & kStringMask] +
            st.string2.farWeight * s.stringDelay2[(w - st.string2.farOffset) & kStringMask];
        // At other rates each read's all-pass: y = t[n - 1] + eta (t - y[n - 1]).
        if constexpr (kMovedRate) {
            const float taps1 = s1;
            const float taps2 = s2;
            s1 = stringTaps1 + st.string1.allpass * (taps1 - stringRead1);
            s2 = stringTaps2 + st.string2.allpass * (taps2 - stringRead2);
            stringTaps1 = taps1;
            stringTaps2 = taps2;
            stringRead1 = s1;
            stringRead2 = s2;
        }
        const float stringSumBefore = stringSum;
        stringSum = s1 + s2;

        // Equaliser resonance on the string sum.
        const float eqNow =
            (p.eqTwoRCos * eqState - p.eqRadiusSquared * eqStateBefore) + p.eqInputGain * stringSum;

        // Treble resonators: third, second and first partial, two-stage decay, low-pass.
        const float partial3Now = bounded((tt.partial3Coef * partial3 - tt.r3Sq * partial3Before) +
                                          (trebleHammer[3] - trebleHammerLastBefore) * tt.bq4Gain);
        const float partial2Now = bounded((tt.partial2Coef * partial2 - tt.r2Sq * partial2Before) +
                                          tt.bq4Gain2 * partial3Now);
        const float partial1Now = bounded((tt.partial1Coef * partial1 - tt.r11Sq * partial1Before) +
                                          tt.partial1Gain * partial2Now);
        const float twoStageNow =
            bounded(((tt.twoStageMix2 * partial1Before - tt.r12Sq * twoStageDecayBefore) +
                     (tt.twoStageR2 * twoStageDecay - tt.twoStageMix1 * partial1) * tt.cos0) +
                    partial1Now);
        trebleOut = bounded(tt.trebleLowGain * twoStageNow - tt.lowPassA1 * trebleOut);

        // Shared loop filter on the string sum, fed back into both strings.
        loopFilterOut = ((st.loopB0 * stringSum + st.loopB1 * stringSumBefore) * 2.0f -
                         st.loopA1 * loopFilterOut) *
                        st.loopInvA0;
        feedback1 = bounded(s1 + loopFilterOut);
        feedback2 = bounded(loopFilterOut + s2);

        out[j] = ((stringSum + (eqNow - eqStateBefore) * p.eqOutputGain) + trebleOut) * kOutputGain;

        // Shift the two-sample histories.
        eqStateBefore = eqState;
        eqState = eqNow;
        partial3Before = partial3;
        partial3 = partial3Now;
        partial2Before = partial2;
        partial2 = partial2Now;
        partial1Before = partial1;
        partial1 = partial1Now;
        twoStageDecayBefore = twoStageDecay;
        twoStageDecay = twoStageNow;
        ++writeIndex;
    }

    // Back into the state, as the shift after the last sample leaves it: the
    // [1] elements hold the last sample's values, the [2] elements the one
    // before. The [0] elements, the current sample's, are the block's locals.
    s.writeIndex = writeIndex;
    s.noiseState = noiseState;
    s.gateClock[1] = gateClock;
    s.loopGain[1] = loopGain;
    s.loopLoss[1] = loopLoss;
    s.dryTapEnv[1] = dryTapEnv;
    s.hammerEnv[1] = hammerEnv;
    for (int stage = 0; stage < 4; ++stage) {
        s.stringHammer[stage][1] = stringHammer[stage];
        s.trebleHammer[stage][1] = trebleHammer[stage];
    }
    s.stringDc[1] = stringDc;
    s.stringIn1[1] = stringIn1;
    s.stringIn2[1] = stringIn2;
    for (int section = 0; section < 2; ++section) {
        s.dispersion1[section][1] = dispersion1[section];
        s.dispersion2[section][1] = dispersion2[section];
    }
    s.stringSum[1] = stringSum;
    s.loopFilterOut[1] = loopFilterOut;
    s.feedback1[1] = feedback1;
    s.feedback2[1] = feedback2;
    s.eqState[1] = eqState;
    s.eqState[2] = eqStateBefore;
    s.trebleDrive[1] = trebleDrive;
    s.trebleFir[1] = trebleFir;
    s.trebleDc[1] = trebleDc;
    s.partial3[1] = partial3;
    s.partial3[2] = partial3Before;
    s.partial2[1] = partial2;
    s.partial2[2] = partial2Before;
    s.partial1[1] = partial1;
    s.partial1[2] = partial1Before;
    s.twoStageDecay[1] = twoStageDecay;
    s.twoStageDecay[2] = twoStageDecayBefore;
    s.trebleOut[1] = trebleOut;
    s.stringTaps1[1] = stringTaps1;
    s.stringTaps2[1] = stringTaps2;
    s.stringRead1[1] = stringRead1;
    s.stringRead2[1] = stringRead2;
}

void piano::compute(int count, float** /*inputs*/, float** outputs) {
    updateNoteParameters();
    if (count <= 0) return;
    const StringTuning& st = stringTuning;
    SignalState& s = state;
    if (linesCleared.beginBlock(s.writeIndex, count, kStringLength)) {
        // Each string line is read one sample back before its write and at
        // its string's two offsets after it.
        const uint32_t written = s.writeIndex;
        for (uint32_t delay : {1u, static_cast<uint32_t>(st.string1.nearOffset),
                               static_cast<uint32_t>(st.string1.farOffset)}) {
            orvex::zeroStaleReads(s.stringDelay1, kStringLength, written, delay, count);
        }
        for (uint32_t delay : {1u, static_cast<uint32_t>(st.string2.nearOffset),
                               static_cast<uint32_t>(st.string2.farOffset)}) {
            orvex::zeroStaleReads(s.stringDelay2, kStringLength, written, delay, count);
        }
    }
    // At 44100 Hz the loop runs as the formulas stand; at other rates the
    // string reads and the loop gain take their rate's forms.
    if (tuningPerSample == 1.0f) {
        renderBlock<false>(count, outputs[0]);
    } else {
        renderBlock<true>(count, outputs[0]);
    }
}
