// A dynamically linked program that sleeps one way and reads the time every
// way, for the time library's tests: `time_probe SLEEP MS` sleeps MS
// milliseconds with SLEEP (nanosleep, clock_nanosleep, clock_nanosleep_abs,
// usleep, sleep, select, poll, ppoll) and prints how far each clock read
// moved meanwhile, in milliseconds: "monotonic=M realtime=R boottime=B
// gettimeofday=G time=T". `time_probe HOSTILE` does one of the things
// programs do that the library must survive, and says how it went;
// `time_probe timers` says when a C program's own timers go off.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::int64_t Ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t TimeOfDayMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool Sleep(const char* how, long ms) {
  const timespec span{ms / 1000, (ms % 1000) * 1000000L};
  if (std::strcmp(how, "nanosleep") == 0) return nanosleep(&span, nullptr) == 0;
  if (std::strcmp(how, "clock_nanosleep") == 0) {
    return clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr) == 0;
  }
  // To a deadline; "_late": asked for only after 0.8 ms of work, as a busy
  // machine can make a program late to ask.
  const bool late = std::strcmp(how, "clock_nanosleep_abs_late") == 0;
  if (std::strcmp(how, "clock_nanosleep_abs") == 0 || late) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += span.tv_sec;
    deadline.tv_nsec += span.tv_nsec;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // CPU time is never moved on: spinning on it takes real time.
    const auto cpu_ns = [] {
      timespec cpu{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
      return cpu.tv_sec * 1000000000L + cpu.tv_nsec;
    };
    const long spin_from = cpu_ns();
    while (late && cpu_ns() - spin_from < 800000L) {
    }
    // How late it asks, in real time (nothing moves the clock meanwhile),
    // said once the sleep is over: it tells a reader of a failure why the
    // clock moved less than the minute.
    timespec asked{};
    clock_gettime(CLOCK_REALTIME, &asked);
    if (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) !=
        0) {
      return false;
    }
    std::printf(
        "late_ns=%lld ",
        static_cast<long long>(
            (asked.tv_sec - deadline.tv_sec + span.tv_sec) * 1000000000LL +
            asked.tv_nsec - deadline.tv_nsec + span.tv_nsec));
    // The deadline must have come, however late the sleep began.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
  }
  if (std::strcmp(how, "usleep") == 0) {
    return usleep(static_cast<useconds_t>(ms * 1000)) == 0;
  }
  if (std::strcmp(how, "sleep") == 0) {
    return sleep(static_cast<unsigned>(ms / 1000)) == 0;
  }
  if (std::strcmp(how, "select") == 0) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select(0, nullptr, nullptr, nullptr, &tv) == 0;
  }
  if (std::strcmp(how, "poll") == 0) {
    return poll(nullptr, 0, static_cast<int>(ms)) == 0;
  }
  if (std::strcmp(how, "ppoll") == 0) {
    return ppoll(nullptr, 0, &span, nullptr) == 0;
  }
  return false;
}

}  // namespace

// A real wait of `ms`, past the library (it interposes the C library's
// functions, not the system call).
void RealSleep(long ms) {
  const timespec span{ms / 1000, (ms % 1000) * 1000000L};
  syscall(SYS_nanosleep, &span, nullptr);
}

namespace {

volatile sig_atomic_t g_timer_went_off = 0;

void Say(const char* event) {
  std::printf("%s\n", event);
  std::fflush(stdout);
}

}  // namespace

// A C program's own timers and timed waits, side by side: a thread's
// condition variable that nobody signals (0.7 s), a POSIX timer's signal
// (1.2 s), and a periodic timer descriptor (1 s, then every 0.5 s) watched
// with epoll. Says each as it comes: "cond", "timer", "timerfd".
int Timers() {
  std::thread waiter([] {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += 700 * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&mutex);
    while (pthread_cond_timedwait(&cond, &mutex, &at) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&mutex);
    Say("cond");
  });
  struct sigaction action {};
  action.sa_handler = [](int) { g_timer_went_off = 1; };
  sigaction(SIGUSR1, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGUSR1;
  timer_t timer{};
  const itimerspec once{{0, 0}, {1, 200 * 1000000L}};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
      timer_settime(timer, 0, &once, nullptr) != 0) {
    return 3;
  }
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  const itimerspec periodic{{0, 500 * 1000000L}, {1, 0}};
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (fd < 0 || epoll < 0 || timerfd_settime(fd, 0, &periodic, nullptr) != 0 ||
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch) != 0) {
    return 3;
  }
  for (int ticks = 0; ticks < 3;) {
    epoll_event ready{};
    const int n = epoll_wait(epoll, &ready, 1, -1);
    if (n < 0 && errno == EINTR && g_timer_went_off) {
      g_timer_went_off = 0;
      Say("timer");
      continue;
    }
    std::uint64_t expirations = 0;
    if (n != 1 || read(fd, &expirations, sizeof expirations) != 8) return 3;
    for (std::uint64_t i = 0; i < expirations; ++i, ++ticks) Say("timerfd");
  }
  close(fd);
  timer_delete(timer);
  waiter.join();
  return 0;
}

// Things programs do that the time library must survive; 0 when it did.
int Hostile(const char* what) {
  if (std::strcmp(what, "gettimeofday_null") == 0) {
    // Only the time zone asked for, as old programs do; the C library's
    // declaration says tv is never null, which a volatile gets past.
    struct timezone zone {};
    timeval* volatile none = nullptr;
    const int result = gettimeofday(none, &zone);
    std::printf("gettimeofday(NULL)=%d\n", result);
    return result == 0 ? 0 : 3;
  }
  if (std::strcmp(what, "sleep_past_the_clock") == 0) {
    // 2^62 s: its nanoseconds overflow 64 bits; it must not return.
    std::atomic<bool> returned{false};
    std::thread([&returned] {
      const timespec span{static_cast<time_t>(1) << 62, 0};
      nanosleep(&span, nullptr);
      returned = true;
    }).detach();
    RealSleep(300);
    std::printf("%s\n", returned ? "returned" : "still sleeping");
    std::fflush(stdout);
    _exit(returned ? 3 : 0);
  }
  if (std::strcmp(what, "fork_during_first_sleep") == 0) {
    // One thread's first sleep loads the library's HTTP side while the
    // other forks: the child's own sleep must not wait on what the parent
    // held at the fork.
    std::thread first([] { usleep(1000); });
    const pid_t child = fork();
    if (child == 0) {
      usleep(1000);
      _exit(0);
    }
    first.join();
    int status = 0;
    for (int waited = 0; waited < 10000; ++waited) {
      if (waitpid(child, &status, WNOHANG) == child) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
      }
      RealSleep(1);
    }
    kill(child, SIGKILL);
    std::printf("the child's sleep hung\n");
    return 3;
  }
  if (std::strcmp(what, "timers") == 0) return Timers();
  std::fprintf(stderr, "time_probe: no such test: %s\n", what);
  return 2;
}

int main(int argc, char* argv[]) {
  if (argc == 2) return Hostile(argv[1]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: time_probe SLEEP MS\n");
    return 2;
  }
  const long ms = std::atol(argv[2]);
  const std::int64_t mono = Ms(CLOCK_MONOTONIC);
  const std::int64_t real = Ms(CLOCK_REALTIME);
  const std::int64_t boot = Ms(CLOCK_BOOTTIME);
  const std::int64_t tod = TimeOfDayMs();
  const time_t seconds = time(nullptr);
  if (!Sleep(argv[1], ms)) {
    std::fprintf(stderr, "time_probe: %s failed\n", argv[1]);
    return 3;
  }
  std::printf(
      "monotonic=%lld realtime=%lld boottime=%lld gettimeofday=%lld "
      "time=%lld\n",
      static_cast<long long>(Ms(CLOCK_MONOTONIC) - mono),
      static_cast<long long>(Ms(CLOCK_REALTIME) - real),
      static_cast<long long>(Ms(CLOCK_BOOTTIME) - boot),
      static_cast<long long>(TimeOfDayMs() - tod),
      static_cast<long long>(time(nullptr) - seconds) * 1000);
  return 0;
}
