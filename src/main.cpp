/*
 * Entry point: hands the arguments to korvanel::run and returns its exit status.
 */
#include "startup/run.h"

int main(int argc, char** argv) { return korvanel::run(argc, argv); }
