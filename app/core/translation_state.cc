/*
 * Holds pending translation jobs, finished translations and the glossary terms in use. The queue
 * and the cache each lock their own mutex in every method here, so a caller must not hold the
 * queue's mutex() when it calls one. Queue changes are made under the lock and waiters are woken
 * after it is released. Taking a job neither waits nor looks at the stop flag; a worker does both
 * itself through wake() and the flag.
 */
#include "app/core/translation_state.h"

#include <algorithm>

#include "base/unicode.h"

namespace studio {

void TranslatorQueue::shut_down() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a waiter between testing the flag and going to sleep cannot miss
    // the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
}

void TranslatorQueue::clear_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
}

bool TranslatorQueue::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void TranslatorQueue::push_item_job(TranslationJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pushing items 1, 2, 1 leaves 1, 2: the repeat replaces the old job and goes to the front.
    std::erase_if(item_jobs_,
                  [&](const TranslationJob& queued) { return queued.item_id == job.item_id; });
    item_jobs_.push_front(std::move(job));
  }
  wake_.notify_all();
}

void TranslatorQueue::push_partial_job(TranslationJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Jobs without a source count as equal here, so at most one of them is queued. A replacement
    // loses the old place and goes to the back.
    std::erase_if(partial_jobs_,
                  [&](const TranslationJob& queued) { return queued.source == job.source; });
    partial_jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

std::optional<TranslationJob> TranslatorQueue::pop_job() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Live-line jobs wait as long as any item job is queued.
  std::deque<TranslationJob>& from = item_jobs_.empty() ? partial_jobs_ : item_jobs_;
  if (from.empty()) return std::nullopt;
  TranslationJob job = std::move(from.front());
  from.pop_front();
  return job;
}

std::vector<TranslationJob> TranslatorQueue::queued_jobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TranslationJob> jobs(item_jobs_.begin(), item_jobs_.end());
  jobs.insert(jobs.end(), partial_jobs_.begin(), partial_jobs_.end());
  return jobs;
}

std::optional<std::string> TranslationCache::find(std::string_view target,
                                                  std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(std::pair<std::string, std::string>(target, text));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void TranslationCache::insert(std::string target, std::string text, std::string translation) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.insert_or_assign({std::move(target), std::move(text)}, std::move(translation));
}

size_t TranslationCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

GlossaryPackManager GlossaryPackManager::load() {
  return GlossaryPackManager{};
}

std::vector<std::string> GlossaryPackManager::active_terms() const {
  std::vector<std::string> active;
  auto add = [&](const std::string& raw) {
    if (active.size() >= kMaxActiveTerms) return;
    std::string term = base::trim_white_space(raw);
    // Compared after trimming and with case, so "GPU " and "GPU" share one place and "gpu" takes
    // another.
    if (term.empty() || std::find(active.begin(), active.end(), term) != active.end()) return;
    active.push_back(std::move(term));
  };
  for (const std::string& term : screen_terms) add(term);
  for (const std::string& term : custom_terms) add(term);
  for (const GlossaryPack& pack : packs) {
    if (!pack.enabled) continue;
    for (const std::string& term : pack.terms) add(term);
  }
  return active;
}

}  // namespace studio
