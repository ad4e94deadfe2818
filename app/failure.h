#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace vantri {

// A failure handed across module boundaries as a value: a kind that reads well in the log
// ("HttpError", "EdgeTtsError", ...) and a human message.
struct Failure {
    QString kind;
    QString message;

    // The plain form, as "%s" shows it: the message alone.
    QString plain() const { return message; }
    // The quoted form, as "%r" shows it: Kind('message').
    QString repr() const;
};

// The program's own exception: carries a kind for the log and the stack where it was raised.
class VantriError : public std::runtime_error {
public:
    VantriError(QString kind, const QString& message);

    const QString& kind() const { return kind_; }
    QString message() const { return QString::fromUtf8(what()); }
    const std::string& trace() const { return trace_; }
    Failure failure() const { return Failure{kind_, message()}; }

private:
    QString kind_;
    std::string trace_;
};

// Throws the failure as a VantriError, for the few failures that are meant to escape.
[[noreturn]] void raise(const Failure& failure);

// The kind of whatever exception is in flight (inside a catch block), for the log.
QString current_exception_kind();
// Kind and message of the exception in flight, and the trace captured where it was raised
// (empty for exceptions that carry none).
Failure current_exception_failure();

} // namespace vantri
