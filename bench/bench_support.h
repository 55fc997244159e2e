#pragma once
// What the benchmarks share: the throw-away cluster's coordinates (set by
// with_postgres.sh) and the median of a run's figures.

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set: run through with_postgres.sh");
  return value;
}

// libpq's keyword/value form for the cluster, without TLS.
inline std::string databaseUrl() {
  return "host=" + env("PGHOST") + " port=" + env("PGPORT") + " user=" + env("PGUSER") + " password=" +
         env("PGPASSWORD") + " dbname=" + env("PGDATABASE") + " sslmode=disable";
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
