#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace vantri::log {

// Appends CR LF terminated lines to a file and rotates it before a line that would bring it to
// max_bytes or more: file -> file.1 -> file.2 ... -> file.<backups>, the oldest dropped.
// (spdlog's own rotating sink names old files x.1.log and rotates only above the size.)
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, std::size_t max_bytes, int backups);
    ~RotatingFileSink() override;

    static std::string backup_name(const std::string& path, int index);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_for_append();
    void rotate();

    std::string path_;
    std::size_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace vantri::log
