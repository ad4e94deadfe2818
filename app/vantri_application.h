#pragma once

#include <QApplication>

namespace vantri {

// The application object. A failure that escapes an event handler is reported by the last-resort
// handler; that handler is abandoned and the program goes on.
class VantriApplication : public QApplication {
    Q_OBJECT
public:
    VantriApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace vantri
