#include <gtest/gtest.h>

// No application object here: the framework under test makes and deletes its own.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
