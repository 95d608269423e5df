// The far part of a chain walk's leaves loaded on a thread of its own while
// the walk works through the near part.
//
// A lookup of many rows over leaves the cache does not hold (the first
// after an open) spent most of its time copying pages out of the kernel's
// cache and faulting in their new images, some 6 us a leaf against 2 us
// for handing its rows over. Two threads loading at once each go about as
// fast as one alone, so the reader takes the leaves from a key part way
// along the walk's keys to the last, and the walk gets there about when
// the reader is done. (Reading just ahead of the walk instead left the
// walk waiting on the reader, no faster than loading the leaves itself.)
//
// The reader only peeks (Pager::peek_page_marked), which leaves the cache
// and the counts as they are. The walk takes a page from it only where the
// reader loaded it and nothing since makes a read of it find otherwise
// (Pager::take_peeked), and reads it itself in every other case: so the
// bytes, errors, counts and cache are those of the walk alone.
//
// Thread-safety: take() is for one walk's thread; the reader thread uses
// the pager alone, which is safe to share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "vmn/platform/aside_thread.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store {

class ChainReader {
 public:
  // Reads the leaves of the tree under `root` from the one that would hold
  // `from_key` along the chain to the one that reaches `last_key`, at most
  // `most` of them. Reads nothing when no thread can be had.
  ChainReader(Pager& pager, std::uint32_t root, std::int64_t from_key, std::int64_t last_key, std::uint64_t most);
  ~ChainReader();
  ChainReader(const ChainReader&) = delete;
  ChainReader& operator=(const ChainReader&) = delete;

  // What read_page_uncounted(p) would hand out now, with its effect on the
  // cache, where the reader loaded leaf `p`; none to have the walk read it.
  // The walk asks for its leaves in chain order: the reader's leaves that
  // it passed over on the way are dropped.
  std::optional<PageRef> take(std::uint32_t p);

 private:
  void run(std::uint32_t root, std::int64_t from_key, std::int64_t last_key, std::uint64_t most);

  Pager& pager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t first_ = 0;  // the reader's first leaf, once it found it
  bool reached_ = false;     // the walk asked for first_
  std::deque<std::pair<std::uint32_t, Pager::PeekedPage>> ready_;
  bool done_ = false;  // the reader reads no more
  bool stop_ = false;  // the walk takes no more
  AsideThread thread_;
};

}  // namespace vmn::store
