// Finished items put out in the order of their indices by whichever producer finds no
// writer at work: no lock on the way, a bounded number in flight, and producers that sleep
// while all their items wait. It knows nothing of what the items hold: a sink puts them out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavori {

class writer_lane;

// What a producer hands over; the items of a user derive from it.
struct ordered_item {
  int64_t index = -1;
  std::atomic<bool> written{true};  // false from the hand-over until the item is put out
  writer_lane* lane = nullptr;
};

// One producer's items in flight. When all of them wait, the producer sleeps until the
// writer has taken every one: one wake for that many items, not one for each.
class writer_lane {
  friend class ordered_writer;
  std::atomic<int> unwritten_{0};
  std::mutex sleep_lock_;  // the writer's last touch of the lane is under it
  bool sleeping_ = false;
  std::condition_variable all_written_;
};

class ordered_writer {
 public:
  class sink {
   public:
    // Puts the item out: one thread at a time, in the order of the indices, with no gap.
    virtual void put_out(ordered_item& item) = 0;

   protected:
    ~sink() = default;
  };

  // `in_flight`: the most items handed over and not yet written at any one time, over all
  // lanes. The indices of the items count from 0, each handed over once.
  ordered_writer(int64_t in_flight, sink& out);

  // A lane takes part from join to leave. leave waits until the lane's items are written,
  // or once the run stops until the last writer's turn has ended: then nothing touches them.
  void join(writer_lane& lane);
  void leave(writer_lane& lane);

  // Before `item` is filled again: sleeps until the lane's items are all written, when this
  // one is not. False when the run stops.
  bool make_room(writer_lane& lane, const ordered_item& item);

  // Hands the item over. Whoever finds no writer at work writes every item that is next in
  // order, its own and others'; what the sink throws comes out of here.
  void hand_over(writer_lane& lane, ordered_item& item, int64_t index);

  // Nothing more is written, and every producer that sleeps is woken.
  void stop();
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  struct writer_turn;
  bool next_is_done() const;
  ordered_item* take_next();
  void write(ordered_item& item);
  bool wait_until_all_written(writer_lane& lane);

  sink& out_;
  const size_t ring_size_;
  std::unique_ptr<std::atomic<ordered_item*>[]> finished_;  // done and waiting for their turn, by index
  std::atomic<bool> writer_active_{false};
  std::atomic<int64_t> next_to_write_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lanes_lock_;
  std::vector<writer_lane*> lanes_;
};

}  // namespace tavori
