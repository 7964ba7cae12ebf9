// A token bucket for what the HTTP side sends: what an answer may send now,
// and how long it waits for the rest. Clients that ask as fast as they can
// take processor time from the gRPC calls on the same machine; paced, they
// wait instead. Shared by all connections; a stop ends every wait.
#ifndef SIM_HTTP_PACER_H_
#define SIM_HTTP_PACER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ptz_sim {

class Pacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `bytes_per_second` on average; a burst of `burst_bytes` goes at once.
  // `clock` is read for the refill; tests pass one they move by hand.
  Pacer(double bytes_per_second, double burst_bytes,
        Clock clock = std::chrono::steady_clock::now);

  // Takes `bytes` from the bucket; returns how long the answer must wait
  // before it goes (zero while the bucket holds them).
  std::chrono::steady_clock::duration Take(double bytes);
  // Take(), then waits that long, or until Stop().
  void Pace(double bytes);
  // Ends every wait, now and later.
  void Stop();

 private:
  const double rate_;
  const double burst_;
  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  double tokens_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point refilled_;
};

}  // namespace ptz_sim

#endif  // SIM_HTTP_PACER_H_
