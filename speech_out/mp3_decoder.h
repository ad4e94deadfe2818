#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

struct mpg123_handle_struct;

namespace vantri::speech_out {

// Decodes one MP3 file with libmpg123 into interleaved float samples (full scale 1.0), at the
// file's own rate and channel count. The file is read whole when it is opened and closed at once,
// so it is never held open while it plays. Not bound to a thread; one thread at a time.
class Mp3Decoder {
public:
    Mp3Decoder();
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // Reads the file and decodes its first frame: true when it holds MPEG audio, else false
    // with error_text() saying why (missing, empty, no MPEG audio in it).
    bool open(const QString& path);
    // From the first sample again, without reading the file again.
    bool rewind();
    int sample_rate() const { return rate_; }
    int channels() const { return channels_; }

    // Appends up to max_frames decoded frames to out. Returns false on a decoding error
    // (error_text()); at the end it appends nothing and at_end() is true.
    bool read(std::vector<float>& out, int max_frames);
    bool at_end() const { return drained_ && pending_at_ == pending_.size(); }
    QString error_text() const { return error_; }

private:
    bool start();
    void close_handle();
    bool fail(const QString& why);
    // Asks the library for more samples; false on an error.
    bool decode_more();

    mpg123_handle_struct* handle_ = nullptr;
    QByteArray bytes_;
    std::vector<float> pending_; // decoded but not yet handed out
    std::size_t pending_at_ = 0;
    int rate_ = 0;
    int channels_ = 0;
    bool drained_ = true; // the library has nothing more
    QString error_;
};

} // namespace vantri::speech_out
