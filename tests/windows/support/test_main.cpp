// Entry point of every test program on Windows: puts the table in a
// namespace of this test process's own, inherited by its children, so that
// tests never see a user's real table or the tables of tests beside them.
// The objects go when the last process holding them ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv) {
    char space[48];
    std::snprintf(
        space, sizeof space, "test-%lu-%08x", GetCurrentProcessId(), static_cast<unsigned>(std::random_device{}()));
    _putenv_s("DF_TABLE_NAMESPACE", space);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
