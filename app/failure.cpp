#include "app/failure.h"

#include "app/log.h"

#include <boost/stacktrace.hpp>

#include <cxxabi.h>
#include <exception>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace vantri {
namespace {

std::string capture_trace() {
    std::ostringstream out;
    out << boost::stacktrace::stacktrace();
    return out.str();
}

QString demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type.name());
}

} // namespace

QString Failure::repr() const {
    return kind + QLatin1Char('(') + fmt::quoted(message) + QLatin1Char(')');
}

VantriError::VantriError(QString kind, const QString& message)
    : std::runtime_error(message.toStdString()), kind_(std::move(kind)), trace_(capture_trace()) {}

void raise(const Failure& failure) {
    throw VantriError(failure.kind, failure.message);
}

QString current_exception_kind() {
    return current_exception_failure().kind;
}

Failure current_exception_failure() {
    const std::exception_ptr in_flight = std::current_exception();
    if (!in_flight)
        return Failure{QStringLiteral("UnknownError"), QString()};
    try {
        std::rethrow_exception(in_flight);
    } catch (const VantriError& error) {
        return error.failure();
    } catch (const std::exception& error) {
        return Failure{demangled(typeid(error)), QString::fromUtf8(error.what())};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return Failure{type ? demangled(*type) : QStringLiteral("UnknownError"), QString()};
    }
}

} // namespace vantri
