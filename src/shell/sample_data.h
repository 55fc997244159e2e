#pragma once

#include <string>

namespace shell {

// The sample database's script (data/sample/), carried inside the program:
// the data set, then our comments and settings, for psql connected to any
// database of the cluster.
std::string sampleDatabaseScript();

}  // namespace shell
