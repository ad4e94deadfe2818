// Saves the configuration over and over, for test_config_kill: two large objects by turns, until
// it is killed. Prints "saved <ms>" after each save, with the time it took.
//   config_save_probe <configuration path>
#include "config/config_file.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

using vantri::config::ConfigObject;

namespace {

// One of the two objects, told apart by which; large enough that a save takes a while.
ConfigObject probe_object(int which) {
    ConfigObject object = ConfigObject::object();
    object["output_device_name"] = which == 0 ? "Speakers" : "Headset \xc2\xae";
    for (int i = 0; i < 2000; ++i)
        object["member_" + std::to_string(i)] = std::string(40, which == 0 ? 'a' : 'b') + std::to_string(i);
    return object;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    vantri::config::set_config_path(QString::fromLocal8Bit(argv[1]));
    const ConfigObject objects[] = {probe_object(0), probe_object(1)};
    QElapsedTimer clock;
    for (unsigned long n = 1;; ++n) {
        clock.start();
        vantri::config::save_config(objects[n % 2]);
        std::printf("saved %lld\n", static_cast<long long>(clock.elapsed()));
        std::fflush(stdout);
    }
}
