"""The modules' function objects behave like Python functions to the host."""

from __future__ import annotations

import copy
import gc
import importlib.util
import inspect
import multiprocessing
import pickle
import weakref
from concurrent.futures import ProcessPoolExecutor

import pytest

from quorle.review import crewmint, plyfold


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: crewmint._dict_to_definition(), "_dict_to_definition() missing 1 required positional argument: 'data'"),
        (
            lambda: crewmint._dict_to_definition({}, "s", 3),
            "_dict_to_definition() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: crewmint._dict_to_definition({}, data={}),
            "_dict_to_definition() got multiple values for argument 'data'",
        ),
        (
            lambda: crewmint._dict_to_definition(sauce=""),
            "_dict_to_definition() got an unexpected keyword argument 'sauce'",
        ),
        (lambda: crewmint.load_agent_definition(), "load_agent_definition() missing 1 required positional argument: 'path'"),
        (lambda: crewmint.load_agent_definition(1, 2), "load_agent_definition() takes 1 positional argument but 2 were given"),
        (
            lambda: crewmint.YAMLAgentParser.parse(),
            "YAMLAgentParser.parse() missing 2 required positional arguments: 'self' and 'path'",
        ),
        (
            lambda: crewmint.YAMLAgentParser().can_parse(),
            "YAMLAgentParser.can_parse() missing 1 required positional argument: 'path'",
        ),
        (
            lambda: crewmint.YAMLAgentParser().can_parse("a", "b"),
            "YAMLAgentParser.can_parse() takes 2 positional arguments but 3 were given",
        ),
    ],
)
def test_argument_errors_match_python_functions(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_methods_bind_and_accept_self_by_keyword():
    from pathlib import Path

    parser = crewmint.YAMLAgentParser()
    bound = parser.can_parse
    assert bound.__self__ is parser and bound.__func__ is crewmint.YAMLAgentParser.can_parse
    assert bound(Path("a.yml")) is True
    assert crewmint.YAMLAgentParser.can_parse(path=Path("a.md"), self=parser) is False
    # Looked up on the class, the function is returned as it is.
    assert crewmint.YAMLAgentParser.__dict__["can_parse"] is crewmint.YAMLAgentParser.can_parse


def test_introspection_attributes():
    function = crewmint._dict_to_definition
    assert function.__name__ == "_dict_to_definition"
    assert function.__qualname__ == "_dict_to_definition"
    assert function.__module__ == crewmint.__name__
    assert function.__doc__ is None
    assert function.__annotations__ == {"data": "dict", "source": "str", "return": "AgentDefinition"}
    assert function.__defaults__ == ("",)
    assert repr(function).startswith("<function _dict_to_definition at 0x")
    method = crewmint.MarkdownAgentParser.parse
    assert (method.__qualname__, method.__doc__) == ("MarkdownAgentParser.parse", None)
    parser = crewmint.MarkdownAgentParser()
    assert weakref.WeakMethod(parser.parse)() == parser.parse


def test_inspect_signature_of_functions_methods_and_classes():
    assert str(inspect.signature(crewmint._dict_to_definition)) == (
        "(data: 'dict', source: 'str' = '') -> 'AgentDefinition'"
    )
    assert str(inspect.signature(crewmint.YAMLAgentParser().parse)) == "(path: 'Path') -> 'AgentDefinition'"
    assert str(inspect.signature(crewmint.YAMLAgentParser.parse)) == "(self, path: 'Path') -> 'AgentDefinition'"
    assert inspect.getdoc(crewmint.load_agent_definition).startswith("Load a single agent definition")


def test_a_dropped_module_copy_is_collected():
    # Functions, classes and the module namespace refer to each other: only the
    # cyclic collector can free them, which needs full traversal support.
    spec = importlib.util.spec_from_file_location(crewmint.__name__, crewmint.__file__)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    assert copy.load_agent_definition is not crewmint.load_agent_definition
    assert copy.load_agent_definition.__globals__ is vars(copy)
    ref = weakref.ref(copy)
    del copy, spec
    gc.collect()
    assert ref() is None


BY_REFERENCE = [
    plyfold.consolidate,
    plyfold.TaviConsolidator.analyse_reply_threads,
    crewmint.load_agent_definition,
    crewmint.LoadedAgent.analyse,
]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("function", BY_REFERENCE, ids=lambda f: f.__qualname__)
def test_functions_and_methods_pickle_by_reference(function, protocol):
    data = pickle.dumps(function, protocol)
    assert pickle.loads(data) is function
    assert b"plyfold" in data or b"crewmint" in data  # by module and name, not by value


@pytest.mark.parametrize("function", BY_REFERENCE, ids=lambda f: f.__qualname__)
def test_functions_copy_as_themselves(function):
    assert copy.copy(function) is function
    assert copy.deepcopy({"f": [function]})["f"][0] is function


def test_functions_travel_to_a_process_pool_and_back():
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        returned = pool.submit(list, BY_REFERENCE).result(timeout=120)
    assert all(a is b for a, b in zip(returned, BY_REFERENCE, strict=True))


def test_a_function_of_an_unregistered_copy_does_not_pickle():
    # As for a Python function: pickle finds another object under its name.
    spec = importlib.util.find_spec(plyfold.__name__)
    copied = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copied)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(copied.consolidate)
