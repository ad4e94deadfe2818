#pragma once

#include <optional>
#include <string>

// Python's own JSON writer, as the reference for the bytes of the configuration file: one python3
// process for the life of the fuzz target, asked over a pipe. For a JSON text it answers the
// bytes of json.dumps(json.loads(text), indent=2) with CR LF line ends.
class PythonJsonOracle {
public:
    PythonJsonOracle();
    ~PythonJsonOracle();
    PythonJsonOracle(const PythonJsonOracle&) = delete;
    PythonJsonOracle& operator=(const PythonJsonOracle&) = delete;

    // Nothing when Python refused the text (the reason in *error).
    std::optional<std::string> dumps(const std::string& json_text, std::string* error = nullptr);

private:
    int to_python_ = -1;
    int from_python_ = -1;
    int pid_ = -1;
};
