"""Allocation failure on demand: one chosen allocation of the interpreter
fails (`_testcapi.set_nomemory`), and a sweep moves it through a whole call.

The interpreter has faults of its own on these paths, which are not the
modules': making a nested function that fails for want of memory releases
its code object once too often (CPython gh-122752, in 3.12), and other paths
of its own can lose the error they raised, or raise while another is still
set (SystemError). shield_nested_code() keeps the first away; from_modules()
tells the second from a fault of the modules.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import gc
import re
import types
import warnings

import _testcapi

# References enough for every over-release of any sweep. They are never given
# back: held in a list instead, they would go when the list does, at the
# interpreter's exit, and a code object released too often would then be
# freed while the list still refers to it.
_SHIELD_DEPTH = 1 << 20
_FAILED = object()


def shield_nested_code() -> None:
    """Extra references, kept for the life of the process, to every nested
    code object of the loaded code, so that the interpreter's over-release
    cannot free one that is still used."""
    seen: set[int] = set()
    stack = [obj.__code__ for obj in gc.get_objects() if isinstance(obj, types.FunctionType)]
    while stack:
        for const in stack.pop().co_consts:
            if isinstance(const, types.CodeType) and id(const) not in seen:
                seen.add(id(const))
                ctypes.c_ssize_t.from_address(id(const)).value += _SHIELD_DEPTH
                stack.append(const)


@contextlib.contextmanager
def failing_allocation(n: int):
    """The allocation numbered `n` from here on (0: the next one) fails, once."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        yield
    finally:
        _testcapi.remove_mem_hooks()


# The interpreter's check of what a callee returned names the callee.
_CALLEE_FAULT = re.compile(r"<(?:built-in )?(?:function|method) ([^\s>]+)[^>]*> returned "
                           r"(?:NULL without setting an exception|a result with an exception set)")


def _module_functions() -> set[str]:
    from quorle.review import crewmint, plyfold

    kind = type(plyfold.consolidate)
    names = set()
    for module in (plyfold, crewmint):
        for value in vars(module).values():
            if type(value) is kind:
                names.add(value.__qualname__)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                names.update(v.__qualname__ for v in vars(value).values() if type(v) is kind)
    return names


def from_modules(error: SystemError, own_files: tuple[str, ...]) -> bool:
    """Whether a SystemError came from the modules rather than from the
    interpreter's own faults in host code: any but the texts of the
    interpreter's checks, and those when they name a module function or are
    raised where code of `own_files` (the caller's) called in, not further in."""
    text = str(error)
    callee = _CALLEE_FAULT.search(text)
    if callee is not None:
        return callee.group(1) in _module_functions()
    if text != "error return without exception set":
        return True  # no text of the interpreter's own checks: a C++ error's
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb is None or tb.tb_frame.f_code.co_filename in own_files


def sweep(call, opened: tuple[str, ...] = (".yaml", ".yml"), settle: int = 30, limit: int = 20_000):
    """Runs `call` with its allocation number n failing, for n = 0, 1, ...,
    until it has given its full result (that of a first, untroubled call)
    `settle` times in a row. A SystemError of the modules fails at once, and
    so does a file left unclosed whose name ends with one of `opened` (the
    files the modules open themselves; host code such as pathlib's read_text
    may leave its own open when memory runs out). Returns the steps taken and
    the kinds of error seen, by name."""
    expected = call()
    shield_nested_code()
    kinds: collections.Counter = collections.Counter()
    streak = 0
    for n in range(limit):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            try:
                with failing_allocation(n):
                    result = call()
            except SystemError as error:
                if from_modules(error, ("<string>", __file__)):
                    raise AssertionError(f"SystemError with allocation {n} failing") from error
                kinds["SystemError of host code"] += 1
                result = _FAILED
            except AssertionError:
                raise
            except Exception as error:
                kinds[type(error).__name__] += 1
                result = _FAILED
            if n % 16 == 0:
                gc.collect()  # now and then: a file held in a cycle is found at the next one
        unclosed = [
            str(w.message)
            for w in caught
            if issubclass(w.category, ResourceWarning) and any(f"{suffix}'" in str(w.message) for suffix in opened)
        ]
        assert not unclosed, (n, unclosed)
        if result is _FAILED:
            streak = 0
            continue
        streak = streak + 1 if result == expected else 0
        if streak == settle:
            return n, kinds
    raise AssertionError(f"no full result within {limit} steps")
