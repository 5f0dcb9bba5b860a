// Preparation time of a launch, reported by the benchmark variants only: every other build
// compiles the timer to nothing (VUN_BENCH is set for the benchmark build of the library).
#pragma once

#ifdef VUN_BENCH
#include <chrono>
#include <string>

#include "console.h"
#endif

namespace vun {

#ifdef VUN_BENCH
// "vun-bench: <step>=<us> ... prepare=<us> us" on standard error.
class BenchTimer {
 public:
  void mark(const wchar_t* step) {
    const Clock::time_point now = Clock::now();
    line_ += std::wstring(step) + L"=" + micros(now - last_) + L" ";
    last_ = now;
  }
  void report() const { writeLine(Stream::err, L"vun-bench: " + line_ + L"prepare=" + micros(last_ - started_) + L" us"); }

 private:
  using Clock = std::chrono::steady_clock;
  static std::wstring micros(Clock::duration d) {
    return std::to_wstring(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  Clock::time_point started_ = Clock::now(), last_ = started_;
  std::wstring line_;
};
#else
class BenchTimer {
 public:
  void mark(const wchar_t*) {}
  void report() const {}
};
#endif

}  // namespace vun
