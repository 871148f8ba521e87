#include "systemdbackend.h"

#include <gtest/gtest.h>

// No application object here: the framework under test makes and deletes its own.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The framework as on a machine without a service manager, whatever this one runs and
    // however the framework is built; the systemd tests point it at a stand-in of their own.
    SystemdBackend::setPlatform(std::nullopt);
    return RUN_ALL_TESTS();
}
