/*
 * Runs a job on a new thread while the caller blocks on a future for its status, then joins the
 * thread. Job exceptions are caught inside the worker, because one leaving a thread's function
 * would terminate the process.
 */
#include "engine/viza/run_off_main.h"

#include <pthread.h>

#include <exception>
#include <future>
#include <string>
#include <thread>

#include "engine/viza/backend_log.h"

namespace viza {
namespace {

constexpr size_t kThreadNameMaxBytes = 15;  // the kernel's 16-byte comm less its NUL
constexpr int32_t kJobFailedStatus = 1;

}  // namespace

void nameCurrentThread(std::string_view name) {
  if (name.size() > kThreadNameMaxBytes) name = name.substr(0, kThreadNameMaxBytes);
  // A string_view need not end in a NUL, which the pthread call requires, hence the copy.
  const std::string kept(name);
  pthread_setname_np(pthread_self(), kept.c_str());
}

int32_t runOffMain(std::function<int32_t()> job) {
  std::promise<int32_t> status;
  std::future<int32_t> result = status.get_future();
  // The captured references stay valid because the caller joins the worker before its locals go
  // away.
  std::thread worker([&job, &status] {
    nameCurrentThread(kBackendWorkerThreadName);
    int32_t code = kJobFailedStatus;
    try {
      code = job();
    } catch (const std::exception& error) {
      backendLog(std::string("worker job failed: ") + error.what());
    } catch (...) {
      backendLog("worker job failed with an unknown exception");
    }
    status.set_value(code);
  });
  const int32_t code = result.get();
  worker.join();
  return code;
}

}  // namespace viza
