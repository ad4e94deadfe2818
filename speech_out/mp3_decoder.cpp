#include "speech_out/mp3_decoder.h"

#include <QFile>

#include <mpg123.h>

#include <algorithm>
#include <mutex>

namespace vantri::speech_out {
namespace {

// Bytes of decoded audio asked of the library at a time: a few frames.
constexpr std::size_t DECODE_CHUNK_BYTES = 16384;

void init_library() {
    // Needed by libraries before 1.27, harmless after.
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

} // namespace

Mp3Decoder::Mp3Decoder() = default;

Mp3Decoder::~Mp3Decoder() {
    close_handle();
}

void Mp3Decoder::close_handle() {
    if (!handle_)
        return;
    mpg123_delete(handle_);
    handle_ = nullptr;
}

bool Mp3Decoder::fail(const QString& why) {
    error_ = why;
    drained_ = true;
    pending_.clear();
    pending_at_ = 0;
    close_handle();
    return false;
}

bool Mp3Decoder::open(const QString& path) {
    bytes_.clear();
    rate_ = 0;
    channels_ = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    bytes_ = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    file.close();
    if (bytes_.isEmpty())
        return fail(QStringLiteral("the file is empty"));
    if (!start())
        return false;
    if (rate_ == 0 || at_end())
        return fail(QStringLiteral("no MPEG audio in the file"));
    return true;
}

bool Mp3Decoder::rewind() {
    if (bytes_.isEmpty() || rate_ == 0)
        return false;
    const int rate = rate_;
    const int channels = channels_;
    if (!start())
        return false;
    if (rate_ != rate || channels_ != channels)
        return fail(QStringLiteral("the file changed while it played"));
    return true;
}

bool Mp3Decoder::start() {
    close_handle();
    pending_.clear();
    pending_at_ = 0;
    drained_ = false;
    error_.clear();
    rate_ = 0;
    channels_ = 0;
    init_library();
    int code = MPG123_OK;
    handle_ = mpg123_new(nullptr, &code);
    if (!handle_)
        return fail(QString::fromUtf8(mpg123_plain_strerror(code)));
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Float samples at the file's own rate and channels; the output converts them.
    mpg123_format_none(handle_);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i)
        mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open_feed(handle_) != MPG123_OK ||
        mpg123_feed(handle_, reinterpret_cast<const unsigned char*>(bytes_.constData()),
                    static_cast<std::size_t>(bytes_.size())) != MPG123_OK)
        return fail(QString::fromUtf8(mpg123_strerror(handle_)));
    // Decodes up to the first samples, which give the format and prove that the file holds audio.
    while (!drained_ && pending_.empty())
        if (!decode_more())
            return false;
    return true;
}

bool Mp3Decoder::decode_more() {
    if (pending_at_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
        pending_at_ = 0;
    }
    const std::size_t had = pending_.size();
    pending_.resize(had + DECODE_CHUNK_BYTES / sizeof(float));
    std::size_t done = 0;
    const int code = mpg123_read(handle_, pending_.data() + had, DECODE_CHUNK_BYTES, &done);
    pending_.resize(had + done / sizeof(float));
    if (code == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        mpg123_getformat(handle_, &rate, &channels, &encoding);
        if (rate_ != 0 && (rate != rate_ || channels != channels_))
            return fail(QStringLiteral("the audio format changes inside the file"));
        rate_ = static_cast<int>(rate);
        channels_ = channels;
    } else if (code == MPG123_NEED_MORE || code == MPG123_DONE) {
        // The whole file was fed at once: needing more means that it has ended.
        drained_ = true;
        close_handle();
    } else if (code != MPG123_OK) {
        return fail(QString::fromUtf8(mpg123_strerror(handle_)));
    }
    return true;
}

bool Mp3Decoder::read(std::vector<float>& out, int max_frames) {
    if (channels_ == 0)
        return error_.isEmpty();
    const std::size_t wanted = static_cast<std::size_t>(max_frames) * static_cast<std::size_t>(channels_);
    while (pending_.size() - pending_at_ < wanted && !drained_)
        if (!decode_more())
            return false;
    const std::size_t available = pending_.size() - pending_at_;
    const std::size_t take = std::min(available - available % static_cast<std::size_t>(channels_), wanted);
    out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_),
               pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_ + take));
    pending_at_ += take;
    return true;
}

} // namespace vantri::speech_out
