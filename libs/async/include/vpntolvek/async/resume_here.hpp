#pragma once
// ResumeHere: hands a wake-up over in the waker's own call.
//
//   {
//     async::ResumeHere here;       // on the strand the woken task runs on
//     tx.try_send(std::move(item)); // the receiver runs now, before try_send returns
//   }
//
// A task woken through the kit (a channel, watch, notify, oneshot or select
// it waits on) normally resumes after the handler that woke it, which on a
// strand already running costs a trip through the scheduler: one more turn of
// the event loop, one more poll. While a ResumeHere lives on a thread, the
// first task that thread wakes resumes in the waking call instead when its
// strand is the one running there (a task of another strand is posted as
// usual). Only that first wake-up is handed over so: whatever the resumed
// task wakes in turn resumes after it, as always, so its own batching is
// unchanged.
//
// For a producer that knows it is about to wait (a reader at the end of what
// its socket gave), so that its consumer's turn runs before the producer
// suspends. The woken task runs on the waker's stack: the waker must touch
// nothing after the wake that the task may have changed.

namespace vpntolvek::async {

class ResumeHere {
 public:
  ResumeHere();
  ~ResumeHere();
  ResumeHere(const ResumeHere&) = delete;
  ResumeHere& operator=(const ResumeHere&) = delete;

 private:
  bool outer_;
};

namespace detail {
// True once for the first wake-up under a ResumeHere on this thread.
bool take_resume_here() noexcept;
}  // namespace detail

}  // namespace vpntolvek::async
