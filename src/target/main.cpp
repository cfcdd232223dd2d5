/*
 * Passes the arguments to run_purgex, which ends the process itself.
 */
#include "target/driver.h"

int main(int argc, char** argv) { run_purgex(argc, argv); }
