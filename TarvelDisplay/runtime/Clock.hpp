// Wall and uptime clocks behind one interface, so tests can drive time.
//
// `now()` is seconds since 1970 (the engine's frame time); `uptime()` is seconds of a monotonic
// clock that never steps. Thread rules: implementations are safe from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace tarvel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
  virtual double uptime() const = 0;
};

// The computer's clocks (CLOCK_REALTIME and CLOCK_MONOTONIC).
class SystemClock final : public Clock {
 public:
  double now() const override;
  double uptime() const override;
  static std::shared_ptr<SystemClock> shared();
};

// A clock that moves only when told; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double now = 1'700'000'000.0, double uptime = 1000.0) : now_(now), uptime_(uptime) {}
  double now() const override { return now_.load(); }
  double uptime() const override { return uptime_.load(); }
  void setNow(double seconds) { now_ = seconds; }
  void setUptime(double seconds) { uptime_ = seconds; }
  // Moves both clocks forward together.
  void advance(double seconds) {
    now_ = now_.load() + seconds;
    uptime_ = uptime_.load() + seconds;
  }

 private:
  std::atomic<double> now_;
  std::atomic<double> uptime_;
};

}  // namespace tarvel
