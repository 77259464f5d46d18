// Entry point of every test program: puts the table in a namespace of this
// test process's own and removes its objects at the end.  Programs that
// test behaviour under the refusing platform's rules (DF_TEST_EMULATED)
// first start themselves again under them.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

class IsolatedTable : public testing::Environment {
public:
    void TearDown() override { dftest::remove_isolated_table(); }
};

}  // namespace

int main(int argc, char **argv) {
#ifdef DF_TEST_EMULATED
    dftest::run_under_refusal(argv);
#endif
    dftest::isolate_table();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new IsolatedTable);
    return RUN_ALL_TESTS();
}
