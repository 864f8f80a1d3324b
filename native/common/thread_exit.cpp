// A thread the interpreter ends while our native frames are on its stack.
//
// When the main thread returns, the interpreter finalises while daemon
// threads may still be inside our native calls: waiting with the GIL
// released, or running Python code we called (a user's backend, predicate,
// provider or agent, a logging handler, a __eq__). Python 3.13 ends such a
// thread, the moment it wants the GIL back, with pthread_exit. Its forced
// unwind would run our frames' cleanups without the GIL (reference counts
// dropped and objects freed while the main thread tears the interpreter
// down) and then abort the process in the binding layer's catch-all, which
// cannot rethrow it.
//
// Every module is linked with --wrap=__gxx_personality_v0, so the unwinder
// asks this routine first about each of our frames that has cleanups or
// handlers. A forced unwind is stopped at the first such frame, before any
// cleanup runs: the thread stays parked, its work undone and its frames
// untouched, until the process ends, as a thread of the interpreter's own
// stays in its wait. Ordinary C++ exceptions go to the real routine.
#include <unwind.h>
#include <unistd.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception *exception, _Unwind_Context *context);

// Hidden: each module keeps its own.
__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception *exception,
    _Unwind_Context *context) {
    if (actions & _UA_FORCE_UNWIND)
        for (;;) pause();
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
