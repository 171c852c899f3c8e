#include "output_queue.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "log_sink.h"
#include "platform.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// The whole text to `fd`; false when the descriptor takes no more.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), static_cast<unsigned>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ---- a queued sink ------------------------------------------------------------------------

struct queued_sink::state {
  struct item {
    std::function<bool(sample_sink&)> call;
    uint64_t seq;
  };
  std::unique_ptr<sample_sink> inner;
  const file_log* file = nullptr;  // inner, when it is a log file
  std::string name;
  std::size_t capacity;

  std::mutex m;
  std::condition_variable work;  // to the writer: an item or the end
  std::condition_variable done;  // from the writer: an item done, a failure, its end
  std::deque<item> q;
  uint64_t pushed = 0;
  uint64_t finished = 0;  // the sequence number of the last item done
  bool busy = false;      // the writer is in a call
  bool behind = false;    // a wait for it ran out; until its queue is empty again
  bool failed = false;
  bool quit = false;
  bool exited = false;
  bool reader_gone = false;
  std::string error;

  void fail(std::string why) {
    failed = true;
    error = std::move(why);
    q.clear();
    done.notify_all();
  }

  // The inner sink's call failed.
  void failed_call() {
    reader_gone = file != nullptr && file->reader_gone();
    fail(inner->error());
  }

  // The writer: one item after the other, until told to end with nothing left.
  static void run(const std::shared_ptr<state>& s) {
    platform_block_stop_signals();
    std::unique_lock lock(s->m);
    for (;;) {
      s->work.wait(lock, [&] { return !s->q.empty() || s->quit; });
      if (s->q.empty()) break;
      item it = std::move(s->q.front());
      s->q.pop_front();
      s->busy = true;
      lock.unlock();
      const bool ok = it.call(*s->inner);
      lock.lock();
      s->busy = false;
      s->finished = it.seq;
      if (s->q.empty()) s->behind = false;
      if (!ok && !s->failed) s->failed_call();
      s->done.notify_all();
    }
    // The sink goes before the end is announced: a log this run created and never wrote
    // to is removed by then.
    std::unique_ptr<sample_sink> inner = std::move(s->inner);
    lock.unlock();
    inner.reset();
    lock.lock();
    s->exited = true;
    s->done.notify_all();
  }
};

queued_sink::queued_sink(std::unique_ptr<sample_sink> inner, std::string name, std::size_t capacity)
    : s_(std::make_shared<state>()) {
  s_->inner = std::move(inner);
  s_->file = dynamic_cast<const file_log*>(s_->inner.get());
  s_->name = std::move(name);
  s_->capacity = capacity;
  std::thread([s = s_] { state::run(s); }).detach();
}

queued_sink::~queued_sink() {
  std::unique_lock lock(s_->m);
  s_->quit = true;
  s_->work.notify_one();
  // A failed sink's writer may be the one that is stuck: the run does not wait for it.
  const auto wait = s_->failed ? std::chrono::milliseconds(0) : kOutputDrainWait;
  s_->done.wait_for(lock, wait, [this] { return s_->exited; });
}

template <typename Call>
bool queued_sink::push(Call call, std::chrono::milliseconds wait, bool must_finish) {
  std::unique_lock lock(s_->m);
  if (s_->failed) return false;
  // Nothing before it, and a file no reader can hold up: made here, under the lock that
  // keeps the writer out, which is what the wait below would have waited for.
  if (s_->q.empty() && !s_->busy && s_->file != nullptr && s_->file->at_once()) {
    const uint64_t seq = ++s_->pushed;
    const bool ok = call(*s_->inner);
    s_->finished = seq;
    s_->behind = false;
    if (!ok) s_->failed_call();
    return !s_->failed;
  }
  if (s_->q.size() >= s_->capacity) {
    s_->fail(s_->name + ": " + std::to_string(s_->capacity) +
             " reports waiting: the output takes nothing (a reader that stopped reading?)");
    return false;
  }
  const uint64_t seq = ++s_->pushed;
  s_->q.push_back(state::item{std::function<bool(sample_sink&)>(std::move(call)), seq});
  s_->work.notify_one();
  if (!s_->behind || must_finish) {
    const bool done =
        s_->done.wait_for(lock, wait, [&] { return s_->finished >= seq || s_->failed; });
    if (!done) s_->behind = true;
  }
  if (must_finish && !s_->failed && s_->finished < seq) {
    s_->fail(s_->name + ": the output took nothing for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
             " s; the run's last lines are lost");
  }
  return !s_->failed;
}

bool queued_sink::start(const run_metadata& meta) {
  return push([meta](sample_sink& k) { return k.start(meta); }, kOutputKeepUpWait, false);
}

bool queued_sink::write(const sample& s) {
  return push([s](sample_sink& k) { return k.write(s); }, kOutputKeepUpWait, false);
}

bool queued_sink::stop(const run_stop& stop) {
  return push([stop](sample_sink& k) { return k.stop(stop); }, kOutputDrainWait, true);
}

std::string queued_sink::error() const {
  std::lock_guard lock(s_->m);
  return s_->error;
}

bool queued_sink::reader_gone() const {
  std::lock_guard lock(s_->m);
  return s_->reader_gone;
}

// ---- the console ---------------------------------------------------------------------------

namespace console {
namespace {

struct entry {
  int fd;
  std::string text;
  bool report;
  uint64_t seq = 0;
};

struct console_state {
  std::mutex m;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<entry> q;
  std::size_t reports = 0;  // reports in q
  uint64_t dropped = 0;     // since the last one written
  uint64_t pushed = 0;
  uint64_t finished = 0;  // the sequence number of the last entry written
  bool busy = false;
  bool behind = false;  // a wait for it ran out; until its queue is empty again
  bool started = false;
  bool closed = false;   // a report could not be written: standard output takes no more
  bool gave_up = false;  // a drain ran out of time: the output is stuck for good
  bool at_once[3] = {};  // by descriptor: takes_writes_at_once
  std::string program;
};

// Never destroyed: the writer may still be stuck in a write when the process ends.
console_state& g() {
  static console_state* s = new console_state;
  return *s;
}

// Writes an entry's text, after the note on reports dropped before it; false when the
// text could not be written.
bool put(const console_state& s, const entry& e, uint64_t dropped, bool closed) {
  if (e.fd == 1 && closed) return true;
  if (dropped != 0) {
    write_all(1, s.program + ": " + std::to_string(dropped) +
                     " reports dropped while the output was blocked\n");
  }
  return write_all(e.fd, e.text);
}

// A report that cannot be written (the reader of a pipe went away) ends the run like a
// stop request, so the sensor still gets powered off.
void written(console_state& s, const entry& e, bool ok) {
  if (!ok && e.report) {
    s.closed = true;
    platform_request_stop();
  }
}

void look_at_streams(console_state& s) {
  for (const int fd : {1, 2}) s.at_once[fd] = takes_writes_at_once(fd);
}

void writer() {
  platform_block_stop_signals();
  console_state& s = g();
  std::unique_lock lock(s.m);
  for (;;) {
    s.work.wait(lock, [&] { return !s.q.empty(); });
    entry e = std::move(s.q.front());
    s.q.pop_front();
    if (e.report) --s.reports;
    const uint64_t dropped = e.fd == 1 ? std::exchange(s.dropped, 0) : 0;
    const bool closed = s.closed;
    s.busy = true;
    lock.unlock();
    const bool ok = put(s, e, dropped, closed);
    lock.lock();
    s.busy = false;
    s.finished = e.seq;
    if (s.q.empty()) s.behind = false;
    written(s, e, ok);
    s.done.notify_all();
  }
}

void drain_at_exit() { drain(std::chrono::steady_clock::now() + kOutputDrainWait); }

void queue(entry e) {
  console_state& s = g();
  std::unique_lock lock(s.m);
  if (!s.started) {
    lock.unlock();
    write_all(e.fd, e.text);
    return;
  }
  // Nothing before it, and a file no reader can hold up: written here, in its turn,
  // without a thread to wake and wait for.
  if (s.q.empty() && !s.busy && s.at_once[e.fd]) {
    e.seq = s.finished = ++s.pushed;
    s.behind = false;
    const uint64_t dropped = e.fd == 1 ? std::exchange(s.dropped, 0) : 0;
    written(s, e, put(s, e, dropped, s.closed));
    return;
  }
  if (e.report) {
    if (s.reports >= kOutputQueueReports) {
      for (auto it = s.q.begin(); it != s.q.end(); ++it) {
        if (!it->report) continue;
        s.q.erase(it);
        --s.reports;
        ++s.dropped;
        break;
      }
    }
    ++s.reports;
  }
  // A console that keeps up is waited for, as a log is: a report it cannot take ends
  // the run at that report.
  const bool wait = e.report && !s.behind;
  e.seq = ++s.pushed;
  const uint64_t seq = e.seq;
  s.q.push_back(std::move(e));
  s.work.notify_one();
  if (wait && !s.done.wait_for(lock, kOutputKeepUpWait, [&] { return s.finished >= seq; }))
    s.behind = true;
}

}  // namespace

void start(const char* program) {
  console_state& s = g();
  {
    std::lock_guard lock(s.m);
    if (s.started) return;
    s.started = true;
    s.program = program;
    look_at_streams(s);
  }
  std::thread(writer).detach();
  // Paths that leave through exit() (the simulator's time limit) still get the queue out.
  std::atexit(drain_at_exit);
}

void streams_moved() {
  console_state& s = g();
  std::lock_guard lock(s.m);
  look_at_streams(s);
}

void print(int fd, std::string text) { queue(entry{fd, std::move(text), false}); }

void report(std::string text) { queue(entry{1, std::move(text), true}); }

bool drain(std::chrono::steady_clock::time_point deadline) {
  console_state& s = g();
  std::unique_lock lock(s.m);
  if (s.gave_up) return false;
  if (s.done.wait_until(lock, deadline, [&] { return s.q.empty() && !s.busy; })) return true;
  s.gave_up = true;
  return false;
}

}  // namespace console
