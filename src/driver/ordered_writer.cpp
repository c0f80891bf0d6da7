// The hand-over of finished items to one writer at a time, in order, without a lock.
//
// The one writer at a time is whoever finds none active: it writes every item that is next
// in order, while the others go on. No lock: a depositor that finds a writer active leaves
// its item to it, and a writer that stops looks once more for an item left to it in the
// meantime.
//
// So two threads each store, then load what the other stores: the depositor stores its
// slot, then loads next_to_write_ and the slot due; a writer ending its turn stores
// writer_active_ false, then loads the slot due. The two loads must not both miss, or the
// item is left with no writer and the run hangs once every producer waits for its own.
// Only seq_cst gives that: in the one order of all seq_cst operations the writer's slot
// load comes either after the depositor's slot store, and sees the item, or before it, and
// then so do the writer's stores of next_to_write_ and writer_active_, which the
// depositor's later loads must see. With next_to_write_ stored or loaded relaxed, a weakly
// ordered processor (ARM, POWER) may load it before the slot store is visible and read the
// turn before, whose slot is empty; on x86 the seq_cst store's fence hid that.
// Everything else only hands data on, which release and acquire do: writer_active_ passes
// the output and next_to_write_ from one writer to the next, a slot passes an item's
// contents to the writer, and written passes the item back to its owner.
//
// A slot is reused by the item ring_size_ after: the producers must not have more than
// ring_size_ - 1 items in flight, and must hand an item's slot on only after the writer has
// taken the item before it (the source's claim counter carries that from one producer to
// the next).
#include "ordered_writer.h"

#include <algorithm>

namespace tavori {

ordered_writer::ordered_writer(int64_t in_flight, sink& out)
    : out_(out), ring_size_(static_cast<size_t>(in_flight + 1)),
      finished_(std::make_unique<std::atomic<ordered_item*>[]>(ring_size_)) {}

void ordered_writer::join(writer_lane& lane) {
  std::lock_guard lock(lanes_lock_);
  lanes_.push_back(&lane);
}

void ordered_writer::leave(writer_lane& lane) {
  // Once the run stops, no one touches another's items; the last turn may still be under way.
  wait_until_all_written(lane);
  if (stopping_.load()) {
    while (writer_active_.load()) writer_active_.wait(true);
  }
  std::lock_guard lock(lanes_lock_);
  std::erase(lanes_, &lane);
}

bool ordered_writer::make_room(writer_lane& lane, const ordered_item& item) {
  return item.written.load(std::memory_order_acquire) || wait_until_all_written(lane);
}

// Ends a writer's turn however it ends. Once the run stops, the producers wait for the last
// turn to end before their items go: the store of false and the load of stopping_ are
// seq_cst against the stopper's store of stopping_ and the waiter's load of writer_active_.
struct ordered_writer::writer_turn {
  ordered_writer& writer;
  ~writer_turn() {
    writer.writer_active_.store(false, std::memory_order_seq_cst);
    if (writer.stopping_.load(std::memory_order_seq_cst)) writer.writer_active_.notify_all();
  }
};

void ordered_writer::hand_over(writer_lane& lane, ordered_item& item, int64_t index) {
  // A hint: a run that stops writes nothing more, and stop() wakes whoever sleeps.
  if (stopping_.load(std::memory_order_relaxed)) return;
  item.index = index;
  item.lane = &lane;
  item.written.store(false, std::memory_order_relaxed);
  // The writer's decrement for this item comes after it took the item from the slot.
  lane.unwritten_.fetch_add(1, std::memory_order_relaxed);
  finished_[static_cast<size_t>(index) % ring_size_].store(&item, std::memory_order_seq_cst);
  while (!stopping_.load(std::memory_order_relaxed) && next_is_done() &&
         !writer_active_.exchange(true, std::memory_order_seq_cst)) {
    const writer_turn turn{*this};
    for (ordered_item* next; !stopping_.load(std::memory_order_relaxed) && (next = take_next()) != nullptr;) {
      write(*next);
    }
  }
}

// Whether the item due may be waiting. It looks only at the slot, never into the item: one
// that was taken and written meanwhile may be its owner's again. The slot of the due item
// holds that item or nothing; with a due already passed it may hold a later one, and then a
// turn finds nothing to take and ends, which costs only the turn.
bool ordered_writer::next_is_done() const {
  const int64_t due = next_to_write_.load(std::memory_order_seq_cst);
  return finished_[static_cast<size_t>(due) % ring_size_].load(std::memory_order_seq_cst) != nullptr;
}

// For the active writer: the item due next, if it is done. The turn was passed on by
// writer_active_, so next_to_write_ is this thread's own or its predecessor's; an item
// missed here is found by the look at the end of the turn.
ordered_item* ordered_writer::take_next() {
  const int64_t due = next_to_write_.load(std::memory_order_relaxed);
  std::atomic<ordered_item*>& slot = finished_[static_cast<size_t>(due) % ring_size_];
  ordered_item* next = slot.load(std::memory_order_acquire);
  if (next == nullptr || next->index != due) return nullptr;
  // Emptied before the item is marked written: a later item comes to this slot only after
  // its producer learnt, through written and the claim counter, that this one is.
  slot.store(nullptr, std::memory_order_relaxed);
  return next;
}

// For the active writer. Once the item is marked written its owner may take it back, and
// once the count of its lane's unwritten items is down, the lane may be gone.
void ordered_writer::write(ordered_item& item) {
  out_.put_out(item);
  const int64_t index = item.index;
  writer_lane& owner = *item.lane;
  item.written.store(true, std::memory_order_release);
  // seq_cst: a depositor's look for its turn must not read an older one (see the top).
  next_to_write_.store(index + 1, std::memory_order_seq_cst);
  // The owner reads the count under the same lock.
  std::lock_guard lock(owner.sleep_lock_);
  if (owner.unwritten_.fetch_sub(1, std::memory_order_relaxed) == 1 && owner.sleeping_) owner.all_written_.notify_one();
}

// False when the run is stopping. The writer wakes the producer only when it sleeps.
bool ordered_writer::wait_until_all_written(writer_lane& lane) {
  std::unique_lock lock(lane.sleep_lock_);
  while (lane.unwritten_.load() > 0 && !stopping_.load()) {
    lane.sleeping_ = true;
    lane.all_written_.wait(lock);
    lane.sleeping_ = false;
  }
  return !stopping_.load();
}

void ordered_writer::stop() {
  stopping_.store(true);
  std::lock_guard lock(lanes_lock_);
  for (writer_lane* lane : lanes_) {
    std::lock_guard sleeping(lane->sleep_lock_);
    lane->all_written_.notify_one();
  }
}

}  // namespace tavori
