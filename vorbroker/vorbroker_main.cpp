// vorbroker action [t]: the broker bridge's start and stop tool.
#include "vorbroker/vorbroker.h"

#ifndef VOR_REVISION
#define VOR_REVISION "0000000000000000000000000000000000000000"
#endif

int main(int argc, char** argv) { return vorbroker::Main(argc, argv, vorbroker::Paths(), VOR_REVISION); }
