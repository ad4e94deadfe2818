#include "speech_out/resampler.h"

#include "speech_out/speech_out_constants.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantri::speech_out {
namespace {

// The zeroth-order modified Bessel function of the first kind, for the Kaiser window.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12)
            break;
    }
    return sum;
}

} // namespace

Resampler::Resampler(int in_rate, int in_channels, int out_rate, int out_channels)
    : in_rate_(in_rate), in_channels_(in_channels), out_rate_(out_rate), out_channels_(out_channels),
      same_rate_(in_rate == out_rate) {
    cutoff_ = RESAMPLER_PASSBAND * std::min(1.0, double(out_rate) / double(in_rate));
    half_width_ = static_cast<int>(std::ceil(RESAMPLER_ZERO_CROSSINGS / cutoff_));
    const int steps = half_width_ * RESAMPLER_KERNEL_STEPS;
    kernel_.resize(static_cast<std::size_t>(steps) + 2, 0.0f);
    const double window_norm = bessel_i0(RESAMPLER_KAISER_BETA);
    for (int i = 0; i <= steps; ++i) {
        const double x = double(i) / RESAMPLER_KERNEL_STEPS; // in input frames
        const double ratio = x / half_width_;
        const double window =
            bessel_i0(RESAMPLER_KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / window_norm;
        const double arg = std::numbers::pi * cutoff_ * x;
        const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
        kernel_[static_cast<std::size_t>(i)] = static_cast<float>(cutoff_ * sinc * window);
    }
}

float Resampler::tap(double distance) const {
    const double position = std::abs(distance) * RESAMPLER_KERNEL_STEPS;
    const auto index = static_cast<std::size_t>(position);
    if (index + 1 >= kernel_.size())
        return 0.0f;
    const float fraction = static_cast<float>(position - double(index));
    return kernel_[index] + (kernel_[index + 1] - kernel_[index]) * fraction;
}

void Resampler::map_channels(const float* frames, std::size_t count) {
    const std::size_t at = history_.size();
    history_.resize(at + count * static_cast<std::size_t>(out_channels_));
    float* to = history_.data() + at;
    for (std::size_t f = 0; f < count; ++f, frames += in_channels_, to += out_channels_) {
        if (in_channels_ <= out_channels_) {
            for (int c = 0; c < out_channels_; ++c)
                to[c] = frames[c % in_channels_];
        } else {
            // Each output channel takes the average of the input channels that fall on it.
            for (int c = 0; c < out_channels_; ++c) {
                float sum = 0.0f;
                int taken = 0;
                for (int i = c; i < in_channels_; i += out_channels_, ++taken)
                    sum += frames[i];
                to[c] = sum / static_cast<float>(taken);
            }
        }
    }
}

void Resampler::push(const float* frames, std::size_t count, std::vector<float>& out) {
    if (same_rate_) {
        map_channels(frames, count);
        out.insert(out.end(), history_.begin(), history_.end());
        history_.clear();
        received_ += static_cast<std::int64_t>(count);
        made_ = received_;
        return;
    }
    map_channels(frames, count);
    received_ += static_cast<std::int64_t>(count);
    produce(received_ - 1 - half_width_, out);
}

void Resampler::finish(std::vector<float>& out) {
    if (same_rate_)
        return;
    // Silence after the end completes the taps of the last output frames.
    const std::vector<float> silence(static_cast<std::size_t>(half_width_ + 1) * std::size_t(out_channels_),
                                     0.0f);
    const std::int64_t real = received_;
    history_.insert(history_.end(), silence.begin(), silence.end());
    received_ += half_width_ + 1;
    // As many output frames as the input lasts: ceil(real * out / in).
    const std::int64_t total = (real * out_rate_ + in_rate_ - 1) / in_rate_;
    produce(received_ - 1 - half_width_, out);
    if (made_ > total) {
        out.resize(out.size() - static_cast<std::size_t>(made_ - total) * std::size_t(out_channels_));
        made_ = total;
    }
}

void Resampler::produce(std::int64_t last_known, std::vector<float>& out) {
    const int channels = out_channels_;
    for (;;) {
        // Output frame made_ sits at input time made_ * in / out.
        const std::int64_t numerator = made_ * in_rate_;
        const std::int64_t centre = numerator / out_rate_;
        if (centre > last_known)
            break;
        const double fraction = double(numerator % out_rate_) / double(out_rate_);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(channels), 0.0f);
        for (std::int64_t i = centre - half_width_ + 1; i <= centre + half_width_; ++i) {
            if (i < first_)
                continue; // before the first frame: silence
            const float weight = tap(double(i - centre) - fraction);
            if (weight == 0.0f)
                continue;
            const float* frame =
                history_.data() + static_cast<std::size_t>(i - first_) * std::size_t(channels);
            for (int c = 0; c < channels; ++c)
                out[at + std::size_t(c)] += weight * frame[c];
        }
        ++made_;
    }
    // Frames no later output frame needs are dropped.
    const std::int64_t next_centre = made_ * in_rate_ / out_rate_;
    const std::int64_t keep_from = std::max<std::int64_t>(first_, next_centre - half_width_ + 1);
    if (keep_from > first_) {
        history_.erase(history_.begin(),
                       history_.begin() + static_cast<std::ptrdiff_t>((keep_from - first_) * channels));
        first_ = keep_from;
    }
}

} // namespace vantri::speech_out
