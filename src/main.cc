/*
 * Hands argc and argv to tf::cli::Main and returns its result.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return tf::cli::Main(argc, argv); }
