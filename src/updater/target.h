#pragma once

// The name under which an update manifest lists the build for one OS and CPU,
// e.g. "linux-x86_64" or "darwin-aarch64".

#include <string>

namespace updater {

enum class Os { kLinux, kDarwin, kWindows };
enum class Cpu { kX86_64, kAarch64, kI686, kArmv7 };

std::string targetName(Os os, Cpu cpu);

// The target this program was compiled for.
#if defined(__APPLE__)
constexpr Os kBuildOs = Os::kDarwin;
#elif defined(_WIN32)
constexpr Os kBuildOs = Os::kWindows;
#elif defined(__linux__)
constexpr Os kBuildOs = Os::kLinux;
#else
#error "no update target for this operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr Cpu kBuildCpu = Cpu::kX86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr Cpu kBuildCpu = Cpu::kAarch64;
#elif defined(__i386__) || defined(_M_IX86)
constexpr Cpu kBuildCpu = Cpu::kI686;
#elif defined(__arm__)
constexpr Cpu kBuildCpu = Cpu::kArmv7;
#else
#error "no update target for this processor"
#endif

inline std::string buildTarget() {
  return targetName(kBuildOs, kBuildCpu);
}

}  // namespace updater
