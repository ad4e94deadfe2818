// Saves the configuration over and over, for test_config_kill: two large objects by turns, until
// it is killed. Prints "saving" once the first save is done.
//   config_save_probe <configuration path>
#include "config/config_file.h"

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
    for (unsigned long n = 1;; ++n) {
        vantri::config::save_config(objects[n % 2]);
        if (n == 1) {
            std::puts("saving");
            std::fflush(stdout);
        }
    }
}
