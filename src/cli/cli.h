#pragma once

namespace tf::cli {

// The whole program: options, bootstrap and the management run. Returns the
// exit status of a run that ends normally; fatal errors end the process
// from here with status 1 or 2.
int Main(int argc, char** argv);

}  // namespace tf::cli
