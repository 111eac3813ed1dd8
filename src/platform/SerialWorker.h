#pragma once
// A named thread that runs posted jobs one at a time, in posting order. Slow or blocking work
// leaves the caller's thread at once and still happens in a defined order. A job that throws is
// logged and the worker goes on with the next one.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialWorker {
 public:
  using Job = std::function<void()>;

  // Starts the worker thread, which takes `name` as its system name.
  explicit SerialWorker(std::string name);
  // Stops the worker: queued jobs are dropped, the job in progress finishes.
  ~SerialWorker();

  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues a job. After stop the job is dropped silently.
  void post(Job job);
  // Blocks until every job posted before the call has completed or was dropped by stop.
  // Must not be called from a job of this worker.
  void flush();
  // Drops the queued jobs, lets the job in progress finish and joins the thread. Safe to call
  // more than once and from any thread except the worker's own.
  void stop();

  const std::string& name() const { return name_; }

 private:
  void run();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t completed_ = 0;  // jobs run (also those that threw) plus jobs dropped by stop
  bool stop_ = false;
  std::mutex joinMutex_;  // serialises joining when stop is called from several threads
  std::thread thread_;
};
