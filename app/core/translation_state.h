// What the view holds of translation and the glossary before their own code lands: the queue
// shared with the translator worker, the translation cache and the glossary store. The
// translator worker gives the queue its jobs, and the glossary code the store's file and its
// built-in packs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio {

// One piece of work for the translator worker.
struct TranslationJob {
  enum class Kind : uint8_t { Item, Partial };
  Kind kind = Kind::Item;
  uint64_t item_id = 0;               // Item: the transcript item the result is for
  std::optional<std::string> source;  // the source label ("시스템", "마이크", ...) or none
  std::string text;                   // trimmed
  std::string target;                 // translation target code
  uint64_t epoch = 0;                 // the view's translate_epoch when queued
  friend bool operator==(const TranslationJob&, const TranslationJob&) = default;
};

// The queue shared with the translator worker. Thread-safe.
class TranslatorQueue {
 public:
  // Puts an item job at the front of the item jobs, after dropping a queued job of the same
  // item, and wakes the worker.
  void push_item_job(TranslationJob job);
  // Queues a live-line job, replacing a queued one of the same source (its text is stale), and
  // wakes the worker.
  void push_partial_job(TranslationJob job);
  // The front item job, else the oldest live-line job; nothing when both are empty.
  std::optional<TranslationJob> pop_job();
  // Every queued job in pop order.
  std::vector<TranslationJob> queued_jobs() const;

  // Sets the stop flag and wakes every waiter; the worker then ends.
  void shut_down();
  // Clears the stop flag before a new worker starts.
  void clear_stop();
  bool stopped() const;

  // For the worker's waits: lock mutex(), wait on wake(), and read the flag through the held lock.
  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& wake() const { return wake_; }
  bool stop_requested(const std::unique_lock<std::mutex>& held) const {
    return held.owns_lock() && stop_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stop_ = false;                        // guarded by mutex_
  std::deque<TranslationJob> item_jobs_;     // guarded by mutex_
  std::deque<TranslationJob> partial_jobs_;  // guarded by mutex_
};

// Finished translations by (target language code, trimmed text). Thread-safe.
class TranslationCache {
 public:
  std::optional<std::string> find(std::string_view target, std::string_view text) const;
  void insert(std::string target, std::string text, std::string translation);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;  // guarded
};

// One glossary pack: a named list of terms that can be switched on.
struct GlossaryPack {
  std::string id;
  std::string name;
  bool enabled = false;
  std::vector<std::string> terms;
};

// The glossary store and the active terms sent to the backend.
// Thread rule: UI thread only.
class GlossaryPackManager {
 public:
  static constexpr size_t kMaxActiveTerms = 25;

  // The store with the built-in packs. Until the glossary's own code lands no store file is read
  // and there are no built-in packs, which is what a missing store with no packs gives.
  static GlossaryPackManager load();

  // At most kMaxActiveTerms distinct, non-blank terms: screen terms first, then the user's own
  // terms, then the terms of enabled packs, each in stored order.
  std::vector<std::string> active_terms() const;

  std::vector<GlossaryPack> packs;
  std::vector<std::string> custom_terms;
  std::vector<std::string> screen_terms;  // replaced whole by each screen reading
  std::optional<std::string> screen_app;  // application the screen terms were read from
};

}  // namespace studio
