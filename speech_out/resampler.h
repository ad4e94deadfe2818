#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantri::speech_out {

// Converts interleaved float frames from one sample rate and channel count to another, as they
// come: channels are mapped first (mono to every channel, more channels to fewer by averaging),
// then each channel is interpolated with a windowed sinc, low-passed below the lower of the two
// Nyquist frequencies. Output frame k is the input at time k * in_rate / out_rate: nothing is
// delayed, and after finish() nothing is cut off at the end.
class Resampler {
public:
    Resampler(int in_rate, int in_channels, int out_rate, int out_channels);

    int out_channels() const { return out_channels_; }

    // Converts count input frames; appends the output frames that can be made so far.
    void push(const float* frames, std::size_t count, std::vector<float>& out);
    // The input has ended: appends the rest, so that the output lasts as long as the input.
    void finish(std::vector<float>& out);

private:
    void map_channels(const float* frames, std::size_t count);
    // Makes every output frame whose input is known up to last_known (an input frame index).
    void produce(std::int64_t last_known, std::vector<float>& out);
    float tap(double distance) const;

    int in_rate_;
    int in_channels_;
    int out_rate_;
    int out_channels_;
    bool same_rate_;
    double cutoff_;              // relative to the input's Nyquist frequency
    int half_width_;             // input frames on either side that an output frame depends on
    std::vector<float> kernel_;  // the windowed sinc, sampled KERNEL_STEPS times per input frame
    std::vector<float> history_; // mapped input frames from first_ on
    std::int64_t first_ = 0;     // input frame index of history_'s first frame
    std::int64_t received_ = 0;  // input frames so far
    std::int64_t made_ = 0;      // output frames so far
};

} // namespace vantri::speech_out
