"""run_sync: blocking calls awaited on a worker thread of the running loop."""

import asyncio
import threading
import time

import pytest

from korvel.utils.syncbridge import run_sync


def record_call(*args, **kwargs):
    return args, kwargs, threading.get_ident()


def test_result_arguments_and_worker_thread():
    async def main():
        return await run_sync(record_call, 1, "two", [3], func_=4, key=None)

    args, kwargs, thread = asyncio.run(main())
    assert args == (1, "two", [3])
    assert kwargs == {"func_": 4, "key": None}
    assert thread != threading.get_ident()


def test_func_by_keyword_never_reaches_the_call():
    async def main():
        return await run_sync(func=record_call, a=1)

    assert asyncio.run(main())[:2] == ((), {"a": 1})


def test_arguments_cross_by_reference():
    payload = {"k": [1]}

    async def main():
        return await run_sync(lambda d: d, payload)

    assert asyncio.run(main()) is payload


@pytest.mark.parametrize(
    "func, args, error, message",
    [
        (int, ("x",), ValueError, "invalid literal"),
        (5, (), TypeError, "'int' object is not callable"),
    ],
)
def test_errors_surface_at_the_await(func, args, error, message):
    async def main():
        return await run_sync(func, *args)

    with pytest.raises(error, match=message):
        asyncio.run(main())


def test_usable_as_a_coroutine_with_run_create_task_and_gather():
    assert asyncio.iscoroutine(run_sync(record_call))
    assert asyncio.run(run_sync(record_call, 7))[0] == (7,)

    async def main():
        task = asyncio.create_task(run_sync(record_call, "task"))
        gathered = await asyncio.gather(run_sync(record_call, 1), run_sync(record_call, 2))
        return (await task)[0], [g[0] for g in gathered]

    assert asyncio.run(main()) == (("task",), [(1,), (2,)])


def test_loop_keeps_serving_other_tasks_during_a_blocking_call():
    ticked = threading.Event()

    async def ticker():
        for _ in range(5):
            await asyncio.sleep(0.01)
        ticked.set()

    async def main():
        task = asyncio.create_task(ticker())
        # The call blocks until the loop has served the other task (a loop it
        # held up could not: the call would give up waiting).
        served = await run_sync(ticked.wait, 60)
        await task
        return served

    assert asyncio.run(main()) is True


def test_creating_without_awaiting_calls_nothing():
    calls = []
    coro = run_sync(calls.append, 1)
    coro.close()
    assert calls == []


def test_cancelled_await_lets_the_call_finish():
    started, finished = threading.Event(), threading.Event()

    def slow():
        started.set()
        time.sleep(0.2)
        finished.set()
        return "done"

    async def main():
        task = asyncio.create_task(run_sync(slow))
        await asyncio.to_thread(started.wait)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())  # the loop's shutdown waits for its default executor
    assert finished.is_set()


def test_binding_errors_are_raised_at_once():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'func'"):
        run_sync()
    with pytest.raises(TypeError, match=r"got multiple values for argument 'func'"):
        run_sync(record_call, func=record_call)


def test_needs_a_running_loop():
    coro = run_sync(record_call)
    with pytest.raises(RuntimeError):
        coro.send(None)
