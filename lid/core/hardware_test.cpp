#include "lid/core/hardware_test.h"

const char* const hardware_test_start_command = "tsrn";

// The simulated board has no test station: the test ends at once.
int HrdTst() { return 0; }
