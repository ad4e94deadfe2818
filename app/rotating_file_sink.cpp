#include "app/rotating_file_sink.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vantri::log {

RotatingFileSink::RotatingFileSink(std::string path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open_for_append();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_)
        std::fclose(file_);
}

std::string RotatingFileSink::backup_name(const std::string& path, int index) {
    return path + "." + std::to_string(index);
}

void RotatingFileSink::open_for_append() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_)
        throw std::runtime_error("cannot open log file " + path_ + ": " + std::strerror(errno));
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
}

void RotatingFileSink::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    std::filesystem::remove(backup_name(path_, backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i) {
        const std::string from = backup_name(path_, i);
        if (std::filesystem::exists(from, ec))
            std::filesystem::rename(from, backup_name(path_, i + 1), ec);
    }
    std::filesystem::rename(path_, backup_name(path_, 1), ec);
    open_for_append();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The formatted payload is the whole line without its end; inner line breaks (stack traces)
    // become CR LF as well.
    std::string line;
    line.reserve(msg.payload.size() + 2);
    for (const char c : msg.payload) {
        if (c == '\n')
            line += "\r\n";
        else
            line += c;
    }
    line += "\r\n";
    // A file that is already empty is never rotated: a single oversized line stays in it.
    if (size_ > 0 && size_ + line.size() >= max_bytes_)
        rotate();
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
}

void RotatingFileSink::flush_() {
    if (file_)
        std::fflush(file_);
}

} // namespace vantri::log
