// The device daemon.
#include "lid/core/lid_startup.h"

int main(int argc, char** argv) { lid_main(argc, argv); }
