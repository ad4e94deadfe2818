#include "fuzz/python_json_oracle.h"

#include "fuzz/fuzz_check.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Length-prefixed requests and answers: 8 bytes little-endian length, then the bytes; an answer
// starts with one status byte (0: the dump follows, 1: the reason Python refused).
constexpr char SCRIPT[] = R"(
import json, sys
source, sink = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = source.read(8)
    if len(head) < 8:
        break
    text = source.read(int.from_bytes(head, 'little'))
    try:
        answer = json.dumps(json.loads(text.decode('utf-8')), indent=2).replace('\n', '\r\n').encode('ascii')
        status = 0
    except Exception as error:
        answer = repr(error).encode('utf-8', 'replace')
        status = 1
    sink.write(bytes([status]) + len(answer).to_bytes(8, 'little') + answer)
    sink.flush()
)";

void write_all(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue; // libFuzzer's own timer signal
        FUZZ_CHECK(n > 0, "writing to python3 failed");
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

void read_all(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue; // libFuzzer's own timer signal
        FUZZ_CHECK(n > 0, "python3 did not answer");
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint64_t little_endian(const unsigned char bytes[8]) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

} // namespace

PythonJsonOracle::PythonJsonOracle() {
    int down[2];
    int up[2];
    FUZZ_CHECK(::pipe(down) == 0 && ::pipe(up) == 0, "no pipes for python3");
    pid_ = ::fork();
    FUZZ_CHECK(pid_ >= 0, "cannot start python3");
    if (pid_ == 0) {
        ::dup2(down[0], 0);
        ::dup2(up[1], 1);
        ::close(down[0]);
        ::close(down[1]);
        ::close(up[0]);
        ::close(up[1]);
        ::execlp("python3", "python3", "-c", SCRIPT, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_python_ = down[1];
    from_python_ = up[0];
    // A python3 that died must fail the write, not end this process.
    std::signal(SIGPIPE, SIG_IGN);
}

PythonJsonOracle::~PythonJsonOracle() {
    ::close(to_python_);
    ::close(from_python_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::optional<std::string> PythonJsonOracle::dumps(const std::string& json_text, std::string* error) {
    unsigned char head[8];
    std::uint64_t size = json_text.size();
    for (unsigned char& byte : head) {
        byte = static_cast<unsigned char>(size & 0xff);
        size >>= 8;
    }
    write_all(to_python_, head, sizeof(head));
    write_all(to_python_, json_text.data(), json_text.size());
    unsigned char status = 0;
    read_all(from_python_, &status, 1);
    read_all(from_python_, head, sizeof(head));
    std::string answer(little_endian(head), '\0');
    read_all(from_python_, answer.data(), answer.size());
    if (status != 0) {
        if (error)
            *error = answer;
        return std::nullopt;
    }
    return answer;
}
