#include "app/vantri_application.h"

#include "app/last_resort.h"

namespace vantri {

VantriApplication::VantriApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VantriApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        last_resort::report_current_exception();
        return false;
    }
}

} // namespace vantri
