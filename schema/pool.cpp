/*
 * Runs queued jobs on detached threads that share one mutex, condition variable and queue. A job
 * goes from submit through the queue to one worker, which runs it and destroys it; destroying the
 * pool closes the queue and drops what still waits there. Nobody joins the workers: each holds its
 * own reference to the shared state, which therefore outlives the pool object until the last
 * worker ends.
 */
#include "schema/pool.hpp"

#include <pthread.h>

#include <deque>
#include <string>

namespace zentu_schema::pool {

struct SchemaPool::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> queue;
  std::size_t capacity = 16;
  bool closed = false;
  // Raised by create before the thread starts and lowered by the worker on its way out; submit
  // refuses jobs at zero.
  unsigned live = 0;
  unsigned named = 0;  // workers that have taken their name
};

namespace {

struct WorkerStart {
  std::shared_ptr<SchemaPool::Shared> shared;
  std::string name;
};

void* worker_main(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  auto shared = std::move(start->shared);
  // Named from inside: the thread is certainly alive while it names itself.
  pthread_setname_np(pthread_self(), start->name.c_str());
  start.reset();
  {
    std::lock_guard lock(shared->mu);
    ++shared->named;
  }
  shared->cv.notify_all();
  while (true) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
      // Closing wins over queued work: a worker that wakes to a closed pool leaves without taking
      // another job.
      if (shared->closed) break;
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      job->run();
    } catch (...) {
      job->fail();
    }
  }
  {
    std::lock_guard lock(shared->mu);
    --shared->live;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<SchemaPool> SchemaPool::create(Options options) {
  auto shared = std::make_shared<Shared>();
  shared->capacity = options.capacity;
  auto fail = [&] {
    {
      std::lock_guard lock(shared->mu);
      shared->closed = true;
    }
    shared->cv.notify_all();
    return std::unique_ptr<SchemaPool>();
  };
  for (unsigned i = 0; i < options.workers; ++i) {
    if (options.may_start && !options.may_start(i)) return fail();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fail();
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, options.stack_size);
    // Thread names hold at most 15 bytes.
    auto* start = new WorkerStart{shared, (options.name_prefix + std::to_string(i)).substr(0, 15)};
    {
      std::lock_guard lock(shared->mu);
      ++shared->live;
    }
    pthread_t thread;
    // On success the worker owns and frees start; on failure no thread took it, so it is deleted
    // below.
    const int rc = pthread_create(&thread, &attr, worker_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      {
        std::lock_guard lock(shared->mu);
        --shared->live;
      }
      return fail();
    }
    // Each worker carries its name before the next one starts.
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->named == i + 1; });
  }
  return std::unique_ptr<SchemaPool>(new SchemaPool(std::move(shared)));
}

SchemaPool::~SchemaPool() {
  // Declared outside the lock's scope so that the jobs are destroyed after the mutex is released;
  // a job that holds a OneShot sender closes its channel then, which wakes the waiting caller.
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    dropped.swap(shared_->queue);
  }
  shared_->cv.notify_all();
}

SchemaPool::Submit SchemaPool::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(shared_->mu);
    // A refused job is destroyed when the call ends, as it is moved into the queue only when
    // accepted.
    if (shared_->closed || shared_->live == 0) return Submit::PoolInit;
    if (shared_->queue.size() >= shared_->capacity) return Submit::QueueFull;
    shared_->queue.push_back(std::move(job));
  }
  shared_->cv.notify_one();
  return Submit::Accepted;
}

SchemaPool* global() {
  // Created once; never destroyed, since detached workers use it until the
  // process ends.
  static SchemaPool* pool = SchemaPool::create().release();
  return pool;
}

}  // namespace zentu_schema::pool
