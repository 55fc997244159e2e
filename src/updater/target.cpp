/*
 * Joins an OS word and a CPU word with a dash into the name used as a key in the update manifest.
 */
#include "updater/target.h"

namespace updater {

namespace {

const char* osName(Os os) {
  switch (os) {
    case Os::kLinux:
      return "linux";
    case Os::kDarwin:
      return "darwin";
    case Os::kWindows:
      return "windows";
  }
  // Reached only with a value outside the enumerators.
  return "unknown";
}

const char* cpuName(Cpu cpu) {
  switch (cpu) {
    case Cpu::kX86_64:
      return "x86_64";
    case Cpu::kAarch64:
      return "aarch64";
    case Cpu::kI686:
      return "i686";
    case Cpu::kArmv7:
      return "armv7";
  }
  return "unknown";
}

}  // namespace

std::string targetName(Os os, Cpu cpu) {
  return std::string(osName(os)) + "-" + cpuName(cpu);
}

}  // namespace updater
