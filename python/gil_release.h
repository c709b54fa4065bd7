// Letting the GIL go around native work, safely for a thread that comes back
// for it once the interpreter is finalizing.
//
// CPython 3.13 ends a thread that waits for the GIL then with pthread_exit,
// whose unwinding runs through destructors, noexcept as every destructor
// is, and so aborts the whole process: a daemon thread that was searching
// when the main thread returned took the exit down with "terminate called
// without an active exception".  Such a thread stops where it waited
// instead, as CPython 3.14 itself has it do, and the process ends around
// it.  Hence every release of the GIL here goes through GilRelease, never
// py::gil_scoped_release.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace vantorel_py {

// The GIL released for the scope.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { take(); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // What the thread lets go of if it is stopped taking the GIL back: a lock
  // it took meanwhile, which it would otherwise hold for good (a change
  // made by a finalizer at exit would wait for it forever).
  void on_stop(std::function<void()> undo) { undo_ = std::move(undo); }

  // body() with the GIL held again (a callback into Python from the native
  // work), released again however it ends.
  template <class Body>
  void with_gil(Body&& body) {
    take();
    struct ReleaseAgain {
      GilRelease& release;
      ~ReleaseAgain() {
        // Python code that body() ran may itself have been stopped by the
        // finalization, leaving no GIL to let go.
        if (!PyGILState_Check()) release.stop();
        release.state_ = PyEval_SaveThread();
      }
    } again{*this};
    body();
  }

 private:
  void take() noexcept {
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // Only the unwinding of pthread_exit comes out of this C call (caught
      // as ..., since abi::__forced_unwind names no object to bind): ended
      // by the interpreter's finalization.  The unwinding must not leave
      // here, and the thread must not go back to code that needs the GIL;
      // never leaving the handler, it does neither.  (No catch block may be
      // active further up the stack: one is ended by this one.)
      stop();
    }
  }

  [[noreturn]] void stop() noexcept {
    if (undo_) undo_();
    for (;;) pause();
  }

  PyThreadState* state_;
  std::function<void()> undo_;
};

}  // namespace vantorel_py
