"""Agent directories: the built-in and custom loaders, the location guard and the override rule."""

from __future__ import annotations

from pathlib import Path

import pytest

from quorle.review import crewmint, models

LOGGER = "quorle.review.crewmint"
MISSING_DIR = "Custom agents directory does not exist: %s"
OUTSIDE = "Skipping path outside custom agents dir: %s"
INVALID = "Skipping invalid custom agent %s: %s"
OVERRIDE = "Custom agent '%s' overrides built-in agent"


def put(folder: Path, filename: str, name: str | None = None, *, enabled: bool = True, role: str = "") -> Path:
    """Writes a definition in the format its suffix asks for (name defaults to the stem)."""
    name = name or filename.split(".")[0]
    fields = f"name: {name}\nenabled: {'true' if enabled else 'false'}\nrole: '{role}'\n"
    path = folder / filename
    if filename.endswith(".md"):
        path.write_text(f"---\n{fields}---\nPrompt of {name}.\n")
    else:
        path.write_text(fields)
    return path


def names(agents) -> list[str]:
    return [agent.name for agent in agents]


def records(caplog) -> list[tuple[str, str, tuple]]:
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "agents"
    path.mkdir()
    return path


@pytest.fixture
def customs(tmp_path):
    path = tmp_path / "customs"
    path.mkdir()
    return path


class Recorder:
    """A parser over one suffix that records the calls it gets."""

    def __init__(self, suffix: str, log: list, fail: BaseException | None = None):
        self.suffix, self.log, self.fail = suffix, log, fail

    def can_parse(self, path):
        self.log.append(("can_parse", self.suffix, path.name))
        return path.name.endswith(self.suffix)

    def parse(self, path):
        self.log.append(("parse", self.suffix, path.name))
        if self.fail is not None:
            raise self.fail
        return crewmint.AgentDefinition(path.stem, "", "", "")


# --- load_agents_from_dir ------------------------------------------------------


def test_builtin_folder_loads_enabled_definitions_only_and_logs_nothing(folder, capture_logs):
    put(folder, "b.yaml")
    put(folder, "a.md", enabled=False)
    (folder / "c.txt").write_text("name: c\n")
    (folder / "sub").mkdir()
    put(folder / "sub", "deep.yaml")
    client = object()

    agents = crewmint.load_agents_from_dir(str(folder), client)

    assert type(agents) is list and names(agents) == ["b"]
    assert type(agents[0]) is crewmint.LoadedAgent
    assert agents[0].definition == crewmint.load_agent_definition(folder / "b.yaml")
    assert agents[0]._client is client
    assert records(capture_logs) == []


def test_entries_are_taken_in_code_point_order(folder):
    for filename in ["alpha.yaml", "ab.md", "a.yaml", "Zed.yaml", "a.yaml.md", "_x.yml"]:
        put(folder, filename, filename.replace(".", "-"))
    assert names(crewmint.load_agents_from_dir(folder, None)) == [
        "Zed-yaml", "_x-yml", "a-yaml", "a-yaml-md", "ab-md", "alpha-yaml",
    ]


def test_bad_builtin_files_are_skipped_silently(folder, capture_logs):
    put(folder, "a-good.yaml")
    (folder / "b-undecodable.yaml").write_text("name: [unclosed\n")
    (folder / "c-nameless.yml").write_text("role: x\n")
    (folder / "d-no-front-matter.md").write_text("name: d\n")
    (folder / "e-not-utf8.yaml").write_bytes(b"name: \xff\xfe\n")
    (folder / "f-folder.md").mkdir()
    (folder / "g-folder.yaml").mkdir()
    (folder / "h-dangling.yaml").symlink_to(folder / "nowhere.yaml")
    (folder / "i-list.yaml").write_text("- name: i\n")
    put(folder, "z-good.md")
    assert names(crewmint.load_agents_from_dir(folder, None)) == ["a-good", "z-good"]
    assert records(capture_logs) == []


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda tmp: tmp / "missing", FileNotFoundError),
        (lambda tmp: (tmp / "file.yaml").write_text("name: f\n") and tmp / "file.yaml", NotADirectoryError),
    ],
)
def test_unlistable_builtin_folder_raises_to_the_caller(tmp_path, make, error):
    path = make(tmp_path)
    with pytest.raises(error):
        crewmint.load_agents_from_dir(str(path), None)
    with pytest.raises(error):
        crewmint.load_all_agents(models.AIConfig(), None, str(path))


def test_folder_argument_goes_through_the_hosts_path_type(folder):
    put(folder, "a.yaml")
    assert names(crewmint.load_agents_from_dir(folder, None)) == ["a"]
    with pytest.raises(TypeError):
        crewmint.load_agents_from_dir(5, None)


def test_empty_parser_list_means_the_modules_current_defaults(folder, monkeypatch):
    put(folder, "a.yaml")
    put(folder, "b.md")
    assert names(crewmint.load_agents_from_dir(folder, None, [])) == ["a", "b"]
    log = []
    monkeypatch.setattr(crewmint, "_DEFAULT_PARSERS", [Recorder(".md", log)])
    assert names(crewmint.load_agents_from_dir(folder, None, [])) == ["b"]
    assert ("parse", ".md", "b.md") in log


def test_markdown_only_parser_list_skips_yaml_files(folder):
    put(folder, "a.yaml")
    put(folder, "b.md")
    assert names(crewmint.load_agents_from_dir(folder, None, [crewmint.MarkdownAgentParser()])) == ["b"]


@pytest.mark.parametrize("loader", ["builtin", "custom"])
def test_only_the_first_accepting_parser_is_tried(folder, loader, capture_logs):
    (folder / "a.md").write_text("anything")
    (folder / "b.txt").write_text("anything")
    log = []
    parsers = [Recorder(".txt", log), Recorder(".md", log, fail=ValueError("broken")), Recorder(".md", log)]
    if loader == "builtin":
        result = crewmint.load_agents_from_dir(folder, None, parsers)
        assert records(capture_logs) == []
    else:
        result = crewmint.load_custom_agents(str(folder), parsers)
        assert records(capture_logs)[0][:2] == ("WARNING", INVALID)
    assert [x.name for x in result] == ["b"]
    assert log == [
        ("can_parse", ".txt", "a.md"),
        ("can_parse", ".md", "a.md"),
        ("parse", ".md", "a.md"),
        ("can_parse", ".txt", "b.txt"),
        ("parse", ".txt", "b.txt"),
    ]


@pytest.mark.parametrize("call", [
    lambda d, parsers: crewmint.load_agents_from_dir(d, None, parsers),
    lambda d, parsers: crewmint.load_custom_agents(str(d), parsers),
])
def test_can_parse_errors_and_interrupts_pass_to_the_caller(folder, call):
    put(folder, "a.yaml")

    class Exploding:
        def can_parse(self, path):
            raise LookupError("can_parse failed")

    with pytest.raises(LookupError, match="can_parse failed"):
        call(folder, [Exploding()])
    for interrupt in (KeyboardInterrupt(), SystemExit(3)):
        with pytest.raises(type(interrupt)):
            call(folder, [Recorder(".yaml", [], fail=interrupt)])


def test_builtin_guard_also_covers_enabled_and_agent_construction(folder, monkeypatch):
    put(folder, "a.yaml")
    put(folder, "b.yaml")

    class BadFlag:
        def __bool__(self):
            raise ValueError("no truth")

    class Odd:
        def can_parse(self, path):
            return path.name == "a.yaml"

        def parse(self, path):
            definition = crewmint.AgentDefinition("a", "", "", "")
            definition.enabled = BadFlag()
            return definition

    assert names(crewmint.load_agents_from_dir(folder, None, [Odd(), crewmint.YAMLAgentParser()])) == ["b"]

    def refusing_agent(definition, client):
        raise TypeError("cannot build")

    monkeypatch.setattr(crewmint, "LoadedAgent", refusing_agent)
    assert crewmint.load_agents_from_dir(folder, None) == []


# --- _is_safe_path ---------------------------------------------------------------


def test_is_safe_path_on_real_paths(customs, tmp_path):
    put(customs, "a.yaml")
    (tmp_path / "outside.yaml").write_text("name: o\n")
    (customs / "out.yaml").symlink_to(tmp_path / "outside.yaml")
    (customs / "in.yaml").symlink_to(customs / "a.yaml")
    (customs / "dangling.yaml").symlink_to(customs / "gone.yaml")
    (customs / "loop1.yaml").symlink_to(customs / "loop2.yaml")
    (customs / "loop2.yaml").symlink_to(customs / "loop1.yaml")
    (customs / "self").symlink_to(customs)
    base = customs.resolve(strict=True)
    safe = {p.name: crewmint._is_safe_path(p, base) for p in customs.iterdir()}
    assert safe == {
        "a.yaml": True, "in.yaml": True, "self": True,
        "out.yaml": False, "dangling.yaml": False, "loop1.yaml": False, "loop2.yaml": False,
    }
    assert crewmint._is_safe_path(customs, base) is True
    assert crewmint._is_safe_path(tmp_path, base) is False


def test_is_safe_path_with_text_base_uses_the_prefix_test_alone(customs):
    put(customs, "a.yaml")
    assert crewmint._is_safe_path(customs / "a.yaml", str(customs)) is True
    assert crewmint._is_safe_path(customs, str(customs)) is False
    assert crewmint._is_safe_path(file_path=customs, base_dir=customs) is True


class FakePath:
    def __init__(self, error: BaseException):
        self.error = error

    def resolve(self, strict=False):
        assert strict is True
        raise self.error


@pytest.mark.parametrize("error", [OSError("x"), PermissionError(13, "denied"), FileNotFoundError(2, "gone")])
def test_is_safe_path_treats_every_oserror_as_outside(error):
    assert crewmint._is_safe_path(FakePath(error), Path("/")) is False


def loop_error() -> RuntimeError:
    try:
        try:
            raise OSError(40, "Too many levels of symbolic links")
        except OSError:
            raise RuntimeError("Symlink loop from 'x'")
    except RuntimeError as error:
        return error


def chained_non_loop() -> RuntimeError:
    try:
        try:
            raise OSError(2, "No such file")
        except OSError:
            raise RuntimeError("Symlink loop from 'x'")
    except RuntimeError as error:
        return error


@pytest.mark.parametrize(
    "error",
    [RuntimeError("Symlink loop from 'x'"), chained_non_loop(), RecursionError("deep"), ValueError("odd"),
     KeyboardInterrupt()],
    ids=["bare-runtime", "runtime-over-other-oserror", "recursion", "value", "interrupt"],
)
def test_is_safe_path_lets_other_errors_pass(error):
    with pytest.raises(type(error)) as caught:
        crewmint._is_safe_path(FakePath(error), Path("/"))
    assert caught.value is error


def test_is_safe_path_counts_a_link_loop_as_outside():
    assert crewmint._is_safe_path(FakePath(loop_error()), Path("/")) is False


def test_is_safe_path_needs_a_resolve_attribute():
    with pytest.raises(AttributeError):
        crewmint._is_safe_path("/etc/passwd", Path("/"))


# --- load_custom_agents ------------------------------------------------------------


@pytest.mark.parametrize("value", [None, "", 0, []])
def test_no_custom_folder_gives_a_new_empty_list_silently(value, capture_logs):
    first = crewmint.load_custom_agents(value)
    assert first == [] and first is not crewmint.load_custom_agents(value)
    assert records(capture_logs) == []


def test_missing_custom_folder_or_a_file_gives_the_warning_with_the_argument(tmp_path, capture_logs):
    (tmp_path / "file").write_text("name: f\n")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    arguments = [str(tmp_path / "missing"), str(tmp_path / "file"), tmp_path / "dangling"]
    for argument in arguments:
        assert crewmint.load_custom_agents(argument) == []
    assert records(capture_logs) == [("WARNING", MISSING_DIR, (a,)) for a in arguments]
    assert capture_logs.records[-1].args[0] is arguments[-1]
    assert capture_logs.records[-1].getMessage() == f"Custom agents directory does not exist: {tmp_path}/dangling"


@pytest.mark.parametrize("step", ["is_dir", "resolve", "iterdir"])
def test_failing_directory_test_resolution_or_listing_of_the_custom_folder_passes(customs, monkeypatch, step):
    put(customs, "a.yaml")

    class Failing(type(Path())):
        pass

    def fail(self, *args, **kwargs):
        raise PermissionError(f"{step} refused")

    setattr(Failing, step, fail)
    monkeypatch.setattr(crewmint, "Path", Failing)
    with pytest.raises(PermissionError, match=f"{step} refused"):
        crewmint.load_custom_agents(str(customs))
    if step != "iterdir":  # the built-in folder's own listing would fail first
        with pytest.raises(PermissionError, match=f"{step} refused"):
            crewmint.load_all_agents(models.AIConfig(str(customs)), None, str(customs))


def test_custom_folder_rejects_numbers_through_the_path_type():
    with pytest.raises(TypeError):
        crewmint.load_custom_agents(7)


def test_custom_definitions_include_disabled_ones_in_entry_order(customs, capture_logs):
    put(customs, "b.md", enabled=False)
    put(customs, "a.yaml")
    (customs / "notes.txt").write_text("hello")
    (customs / "plain").mkdir()
    result = crewmint.load_custom_agents(str(customs))
    assert [(d.name, d.enabled) for d in result] == [("a", True), ("b", False)]
    assert all(type(d) is crewmint.AgentDefinition for d in result)
    assert records(capture_logs) == []


def test_invalid_custom_files_are_warned_about_and_skipped(customs, capture_logs):
    put(customs, "a.yaml")
    (customs / "b.yaml").write_text("role: nameless\n")
    (customs / "c.md").mkdir()
    (customs / "d.md").write_text("no front matter\n")
    put(customs, "e.md")

    result = crewmint.load_custom_agents(customs)

    assert [d.name for d in result] == ["a", "e"]
    logged = [r for r in capture_logs.records if r.name == LOGGER]
    assert [(r.levelname, r.msg) for r in logged] == [("WARNING", INVALID)] * 3
    assert [r.args[0] for r in logged] == [customs / "b.yaml", customs / "c.md", customs / "d.md"]
    assert [type(r.args[1]) for r in logged] == [ValueError, IsADirectoryError, ValueError]
    assert logged[0].getMessage() == (
        f"Skipping invalid custom agent {customs}/b.yaml: "
        f"Agent definition missing required 'name' field in {customs}/b.yaml"
    )
    assert all(r.exc_info is None for r in logged)


def test_invalid_custom_warning_runs_while_the_error_is_handled(customs, monkeypatch):
    (customs / "b.yaml").write_text("role: nameless\n")
    seen = []

    class Logger:
        def warning(self, *args):
            import sys
            seen.append((args, sys.exc_info()[1]))
            raise RuntimeError("handler broke")

    monkeypatch.setattr(crewmint, "logger", Logger())
    with pytest.raises(RuntimeError, match="handler broke") as caught:
        crewmint.load_custom_agents(customs)
    (message, entry, error), handled = seen[0]
    assert message == INVALID and entry == customs / "b.yaml" and handled is error
    assert caught.value.__context__ is error


@pytest.mark.parametrize(
    "make_link",
    [
        pytest.param(lambda c, t: (c / "x.yaml").symlink_to(t / "outside" / "x.yaml"), id="file-outside"),
        pytest.param(lambda c, t: (c / "x.yaml").symlink_to(t / "outside"), id="folder-outside"),
        pytest.param(lambda c, t: (c / "x.yaml").symlink_to(c / "gone.yaml"), id="dangling"),
        pytest.param(lambda c, t: (c / "x.yaml").symlink_to(t / "customs-old" / "x.yaml"), id="sibling-prefix"),
        pytest.param(lambda c, t: ((c / "x.yaml").symlink_to(c / "y.yaml"),
                                   (c / "y.yaml").symlink_to(t / "outside" / "x.yaml")), id="chain-out"),
        pytest.param(lambda c, t: ((c / "x.yaml").symlink_to(c / "y.yaml"),
                                   (c / "y.yaml").symlink_to(c / "x.yaml")), id="loop"),
        pytest.param(lambda c, t: (c / "x.yaml").symlink_to("x.yaml"), id="self-loop"),
        pytest.param(lambda c, t: (c / "x.yaml").symlink_to(Path("..") / "outside" / "x.yaml"), id="relative-out"),
    ],
)
def test_links_that_escape_dangle_or_loop_never_load(customs, tmp_path, make_link, capture_logs):
    for other in ("outside", "customs-old"):
        (tmp_path / other).mkdir()
        put(tmp_path / other, "x.yaml", "intruder")
    put(customs, "a.yaml")
    put(customs, "z.md")
    make_link(customs, tmp_path)
    links = sorted(p for p in customs.iterdir() if p.is_symlink())

    result = crewmint.load_custom_agents(str(customs))

    assert [d.name for d in result] == ["a", "z"]
    assert records(capture_logs) == [("WARNING", OUTSIDE, (link,)) for link in links]
    assert capture_logs.records[0].getMessage() == f"Skipping path outside custom agents dir: {links[0]}"


def test_link_loop_in_custom_folder_does_not_stop_the_whole_load(folder, customs, capture_logs):
    put(folder, "builtin.yaml")
    put(customs, "extra.md")
    (customs / "loop.md").symlink_to(customs / "loop.md")
    agents = crewmint.load_all_agents(models.AIConfig(str(customs)), None, str(folder))
    assert names(agents) == ["builtin", "extra"]
    assert records(capture_logs) == [("WARNING", OUTSIDE, (customs / "loop.md",))]


def test_links_that_stay_inside_load_normally(customs, capture_logs):
    put(customs, "a.yaml")
    (customs / "b.yaml").symlink_to(customs / "a.yaml")
    (customs / "c.yaml").symlink_to("a.yaml")
    (customs / "nested").mkdir()
    put(customs / "nested", "n.md")
    (customs / "d.md").symlink_to(customs / "nested" / "n.md")
    (customs / "self").symlink_to(customs)
    result = crewmint.load_custom_agents(str(customs))
    assert [d.name for d in result] == ["a", "a", "a", "n"]
    assert result[0] == result[1] and result[0] is not result[1]
    assert records(capture_logs) == []


def test_link_to_the_custom_folder_itself_is_judged_by_its_suffix(customs, capture_logs):
    (customs / "self.yaml").symlink_to(customs)
    (customs / "self").symlink_to(".")
    assert crewmint.load_custom_agents(str(customs)) == []
    logged = [r for r in capture_logs.records if r.name == LOGGER]
    assert [(r.msg, r.args[0], type(r.args[1])) for r in logged] == [
        (INVALID, customs / "self.yaml", IsADirectoryError),
    ]


def test_custom_folder_behind_a_link_is_judged_against_its_target(tmp_path, capture_logs):
    real = tmp_path / "elsewhere" / "real"
    real.mkdir(parents=True)
    put(real, "a.yaml")
    (real / "b.yaml").symlink_to(real / "a.yaml")
    (tmp_path / "elsewhere" / "out.yaml").write_text("name: out\n")
    (real / "c.yaml").symlink_to(tmp_path / "elsewhere" / "out.yaml")
    link = tmp_path / "linked"
    link.symlink_to(real)
    result = crewmint.load_custom_agents(str(link))
    assert [d.name for d in result] == ["a", "a"]
    assert records(capture_logs) == [("WARNING", OUTSIDE, (link / "c.yaml",))]


@pytest.mark.parametrize("spelling", ["customs", "customs/", "./customs", "customs/../customs"])
def test_relative_custom_folder(customs, monkeypatch, spelling, capture_logs):
    put(customs, "a.yaml")
    monkeypatch.chdir(customs.parent)
    assert [d.name for d in crewmint.load_custom_agents(spelling)] == ["a"]
    assert records(capture_logs) == []


def test_custom_loader_reads_guard_parsers_and_logger_from_the_module(customs, monkeypatch):
    put(customs, "a.yaml")
    put(customs, "b.md")
    calls = []

    def guard(file_path, base_dir):
        calls.append((file_path, base_dir))
        return file_path.name != "a.yaml"

    class Logger:
        def warning(self, *args):
            calls.append(args)

    log = []
    monkeypatch.setattr(crewmint, "_is_safe_path", guard)
    monkeypatch.setattr(crewmint, "logger", Logger())
    monkeypatch.setattr(crewmint, "_DEFAULT_PARSERS", [Recorder(".md", log)])
    result = crewmint.load_custom_agents(str(customs), [])
    assert [d.name for d in result] == ["b"]
    base = customs.resolve()
    assert calls == [(customs / "a.yaml", base), (OUTSIDE, customs / "a.yaml"), (customs / "b.md", base)]


# --- load_all_agents ---------------------------------------------------------------


def test_override_rule_and_order(folder, customs, capture_logs):
    put(folder, "1.yaml", "alpha", role="built-in")
    put(folder, "2.md", "beta", role="built-in")
    put(folder, "3.yaml", "gamma", role="built-in")
    put(folder, "4.yaml", "hidden", enabled=False)
    put(customs, "a.md", "newcomer", role="custom-1")
    put(customs, "b.yaml", "beta", role="custom")
    put(customs, "c.yaml", "gamma", enabled=False, role="custom")
    put(customs, "d.yaml", "hidden", role="custom")
    put(customs, "e.md", "newcomer", role="custom-2")
    client = object()

    agents = crewmint.load_all_agents(models.AIConfig(custom_agents_dir=str(customs)), client, str(folder))

    assert [(a.name, a.definition.role) for a in agents] == [
        ("alpha", "built-in"),
        ("beta", "custom"),
        ("gamma", "built-in"),
        ("newcomer", "custom-2"),
        ("hidden", "custom"),
    ]
    assert all(type(a) is crewmint.LoadedAgent and a._client is client for a in agents)
    assert records(capture_logs) == [("INFO", OVERRIDE, ("beta",)), ("INFO", OVERRIDE, ("newcomer",))]
    assert capture_logs.records[0].getMessage() == "Custom agent 'beta' overrides built-in agent"


def test_duplicate_builtin_names_keep_the_first_position_and_the_last_agent(folder, capture_logs):
    put(folder, "a.yaml", "x", role="first")
    put(folder, "b.yaml", "y")
    put(folder, "c.md", "x", role="second")
    agents = crewmint.load_all_agents(models.AIConfig(), None, str(folder))
    assert [(a.name, a.definition.role) for a in agents] == [("x", "second"), ("y", "")]
    assert records(capture_logs) == []


@pytest.mark.parametrize("custom_dir", [None, ""])
def test_no_custom_folder_returns_the_builtins_alone(folder, custom_dir, capture_logs):
    put(folder, "a.yaml")
    assert names(crewmint.load_all_agents(models.AIConfig(custom_dir), None, str(folder))) == ["a"]
    assert records(capture_logs) == []


def test_missing_custom_folder_still_returns_the_builtins(folder, tmp_path, capture_logs):
    put(folder, "a.yaml")
    missing = str(tmp_path / "nope")
    assert names(crewmint.load_all_agents(models.AIConfig(missing), None, str(folder))) == ["a"]
    assert records(capture_logs) == [("WARNING", MISSING_DIR, (missing,))]


def test_config_is_read_only_after_the_builtin_folder(folder, tmp_path):
    put(folder, "a.yaml")
    with pytest.raises(AttributeError, match="custom_agents_dir"):
        crewmint.load_all_agents(object(), None, str(folder))
    with pytest.raises(FileNotFoundError):
        crewmint.load_all_agents(object(), None, str(tmp_path / "missing"))


def test_empty_builtin_folder_text_means_the_current_directory(folder, monkeypatch):
    put(folder, "here.yaml")
    monkeypatch.chdir(folder)
    assert names(crewmint.load_all_agents(models.AIConfig(), None, "")) == ["here"]


def test_default_builtin_folder_comes_from_the_module_file_at_call_time(tmp_path, monkeypatch):
    real_pkg = tmp_path / "data" / "app" / "pkg"
    real_pkg.mkdir(parents=True)
    (tmp_path / "data" / "app" / "agents").mkdir()
    put(tmp_path / "data" / "app" / "agents", "fromdefault.yaml")
    (tmp_path / "link").symlink_to(real_pkg)
    seen = []
    monkeypatch.setattr(crewmint, "__file__", str(tmp_path / "link" / "crewmint.so"))
    monkeypatch.setattr(crewmint, "load_agents_from_dir", lambda *args, **kw: seen.append((args, kw)) or [])
    monkeypatch.setattr(crewmint, "load_custom_agents", lambda *args, **kw: [])
    crewmint.load_all_agents(models.AIConfig(), "client")
    assert seen == [((str(tmp_path / "data" / "app" / "agents"), "client"), {})]
    monkeypatch.undo()
    monkeypatch.setattr(crewmint, "__file__", str(tmp_path / "link" / "crewmint.so"))
    assert names(crewmint.load_all_agents(models.AIConfig(), None)) == ["fromdefault"]


def test_load_all_agents_calls_the_module_loaders_by_position_in_order(folder, monkeypatch):
    events = []

    class Config:
        @property
        def custom_agents_dir(self):
            events.append("config read")
            return "customs-text"

    class Agent:
        def __init__(self, definition, client):
            events.append(("agent", definition.name, client))
            self.name = definition.name

    builtin = [Agent(crewmint.AgentDefinition("x", "", "", ""), "c")]
    events.clear()

    def builtin_loader(*args, **kwargs):
        events.append(("builtin", args, kwargs))
        return builtin

    def custom_loader(*args, **kwargs):
        events.append(("custom", args, kwargs))
        return [crewmint.AgentDefinition("x", "", "", ""), crewmint.AgentDefinition("y", "", "", "", enabled=0)]

    monkeypatch.setattr(crewmint, "load_agents_from_dir", builtin_loader)
    monkeypatch.setattr(crewmint, "load_custom_agents", custom_loader)
    monkeypatch.setattr(crewmint, "LoadedAgent", Agent)
    agents = crewmint.load_all_agents(client="c", builtin_agents_dir="dir", config=Config())
    assert events == [
        ("builtin", ("dir", "c"), {}),
        "config read",
        ("custom", ("customs-text",), {}),
        ("agent", "x", "c"),
    ]
    assert names(agents) == ["x"] and agents[0] is not builtin[0]


def test_interrupts_from_parsers_pass_through_load_all_agents(folder, customs, monkeypatch):
    put(folder, "a.yaml")
    put(customs, "b.yaml")
    monkeypatch.setattr(crewmint, "_DEFAULT_PARSERS", [Recorder(".yaml", [], fail=KeyboardInterrupt())])
    with pytest.raises(KeyboardInterrupt):
        crewmint.load_all_agents(models.AIConfig(str(customs)), None, str(folder))

