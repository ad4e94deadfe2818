#pragma once

#include <QString>

// A home folder of the fuzz target's own (on /dev/shm when there is one, since every input is
// written to a file): HOME and XDG_DATA_HOME point into it, so the secret protector keeps its key
// file there, and no session bus is reached. The configuration file is pointed into it too.
// Returns the configuration path.
QString use_private_home();
