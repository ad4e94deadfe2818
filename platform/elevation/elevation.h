#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace vantri::platform {

// Whether the process runs elevated, and the relaunch through the system's elevation prompt.
class Elevation {
public:
    virtual ~Elevation() = default;

    // True when the process runs with the rights the program needs; false when that cannot be
    // told (the query is missing or fails).
    virtual bool is_admin() = 0;
    // The process's argument vector in its full form (on Windows the wide-character command line,
    // so that no character is lost), the program's path as it was started first.
    virtual QStringList arguments(int argc, char** argv) = 0;
    // The full path of the program's own executable.
    virtual QString executable_path() = 0;
    // Asks the system to start executable elevated with the given parameter string; the result
    // is not reported.
    virtual void relaunch_elevated(const QString& executable, const QString& parameters) = 0;
};

// The implementation for the platform the program was built for.
std::unique_ptr<Elevation> make_elevation();

// Joins the arguments into one parameter string that the Windows command-line parser
// (CommandLineToArgvW) splits back into exactly the same elements: each between double quotes,
// embedded quotes escaped, backslashes doubled where they precede a quote or the closing quote.
QString build_parameter_string(const QStringList& arguments);

} // namespace vantri::platform
