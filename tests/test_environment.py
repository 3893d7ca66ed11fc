import concurrent.futures
import inspect
import os
import platform
import socket
import sys
import threading

import psutil
import pytest

import korvane.utilities.environment as env_module
from korvane.utilities.environment import except_hook, get_host_data, get_os, modify_env


def test_docstrings_names_and_annotations():
    assert get_host_data.__annotations__ == {"return": "dict"}
    assert except_hook.__doc__.startswith("Custom exception hook")
    assert "(OS name, arch)" in get_os.__doc__
    assert "system information" in get_host_data.__doc__
    assert modify_env.__name__ == "modify_env"


def test_loading_installs_nothing():
    assert sys.excepthook is not except_hook


# --- get_os ------------------------------------------------------------------

@pytest.mark.parametrize("system, machine, arch", [
    ("Windows", "AMD64", 64), ("Linux", "x86_64", 64), ("Windows", "x86", 32), ("Windows", "x86_64", 32),
    ("Linux", "aarch64", 32), ("Linux", "AMD64", 32), ("Darwin", "x86_64", 32), ("Darwin", "AMD64", 32),
    ("linux", "x86_64", 32),
])
def test_get_os(monkeypatch, system, machine, arch):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: machine)
    assert get_os() == (system, arch)


def test_get_os_on_this_machine():
    system, arch = get_os()
    assert system == platform.system() and arch in (32, 64)


# --- get_host_data -------------------------------------------------------------

def test_host_data_record_on_this_machine():
    record = get_host_data()
    assert list(record) == ["os", "hardware"]
    assert list(record["os"]) == ["os_family", "os_distro", "os_version", "architecture"]
    assert list(record["hardware"]) == ["cores", "memory", "dotquad", "host_name"]
    assert record["os"] == {"os_family": platform.system(), "os_distro": "Unknown",
                            "os_version": platform.version(), "architecture": platform.machine()}
    hardware = record["hardware"]
    assert hardware["cores"] == psutil.cpu_count(logical=False)
    assert hardware["memory"] == psutil.virtual_memory().total
    assert hardware["host_name"] == socket.gethostname()


def fail(error):
    def raiser(*args, **kwargs):
        raise error
    return raiser


def test_failed_address_lookup_keeps_the_host_name(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "bench-7")
    monkeypatch.setattr(socket, "gethostbyname", fail(socket.gaierror("no address")))
    hardware = get_host_data()["hardware"]
    assert hardware["host_name"] == "bench-7"
    assert hardware["dotquad"] == "Unable to get the IP address!"


def test_failed_host_name_reports_both(monkeypatch):
    looked_up = []
    monkeypatch.setattr(socket, "gethostname", fail(OSError("no name")))
    monkeypatch.setattr(socket, "gethostbyname", looked_up.append)
    hardware = get_host_data()["hardware"]
    assert hardware["host_name"] == "Unable to get the hostname!"
    assert hardware["dotquad"] == "Unable to get the IP address!"
    assert looked_up == []


def test_found_address_is_passed_through(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "bench-7")
    monkeypatch.setattr(socket, "gethostbyname", lambda name: "192.0.2.7" if name == "bench-7" else None)
    hardware = get_host_data()["hardware"]
    assert (hardware["host_name"], hardware["dotquad"]) == ("bench-7", "192.0.2.7")


def test_failed_core_count_gives_zero(monkeypatch):
    monkeypatch.setattr(psutil, "cpu_count", fail(RuntimeError("no count")))
    record = get_host_data()
    assert record["hardware"]["cores"] == 0
    assert len(record["os"]) == 4 and len(record["hardware"]) == 4


@pytest.mark.parametrize("target, name", [
    (socket, "gethostname"), (socket, "gethostbyname"), (psutil, "cpu_count"),
], ids=["host-name", "address", "cores"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit], ids=["interrupt", "exit"])
def test_interrupts_and_exits_are_not_swallowed(monkeypatch, target, name, error):
    monkeypatch.setattr(target, name, fail(error()))
    with pytest.raises(error):
        get_host_data()


@pytest.mark.parametrize("target, name", [
    (platform, "system"), (platform, "version"), (platform, "machine"), (psutil, "virtual_memory"),
])
def test_unguarded_calls_propagate(monkeypatch, target, name):
    monkeypatch.setattr(target, name, fail(LookupError(name)))
    with pytest.raises(LookupError, match=name):
        get_host_data()


def test_modules_are_looked_up_at_each_call(monkeypatch):
    class FakePsutil:
        @staticmethod
        def cpu_count(logical):
            return "cores logical={}".format(logical)

        @staticmethod
        def virtual_memory():
            class Memory:
                total = 1234
            return Memory

    monkeypatch.setattr(env_module, "psutil", FakePsutil)
    hardware = get_host_data()["hardware"]
    assert hardware["cores"] == "cores logical=False" and hardware["memory"] == 1234


# --- except_hook ------------------------------------------------------------------

def test_except_hook_prints_what_the_default_hook_prints(monkeypatch, capsys):
    monkeypatch.setattr(sys, "excepthook", lambda *args: None)
    try:
        raise ValueError("shown")
    except ValueError as error:
        info = (type(error), error, error.__traceback__)
    assert except_hook(*info) is None
    shown = capsys.readouterr().err
    sys.__excepthook__(*info)
    assert shown == capsys.readouterr().err
    assert "ValueError: shown" in shown
    assert except_hook(cls=info[0], exception=info[1], traceback=info[2]) is None


def test_except_hook_looks_up_the_default_hook_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "__excepthook__", lambda *args: seen.append(args) or "ignored")
    assert except_hook(1, 2, 3) is None
    assert seen == [(1, 2, 3)]


# --- modify_env --------------------------------------------------------------------

@pytest.fixture
def environ():
    saved = dict(os.environ)
    os.environ.pop("KRV_A", None)
    os.environ.pop("KRV_B", None)
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


def test_modify_env_is_a_context_manager_function():
    with pytest.raises(TypeError, match="positional"):
        modify_env({"KRV_A": "1"})


def test_values_are_set_unchanged_and_restored(environ):
    environ["KRV_A"] = "before"
    with modify_env(KRV_A=" x ", KRV_B="new") as target:
        assert target is None
        assert environ["KRV_A"] == " x " and environ["KRV_B"] == "new"
    assert environ["KRV_A"] == "before" and "KRV_B" not in environ


@pytest.mark.parametrize("blank", ["", "   ", "\t\n"], ids=["empty", "blanks", "whitespace"])
def test_blank_values_remove_the_variable(environ, blank):
    environ["KRV_A"] = "set"
    with modify_env(KRV_A=blank, KRV_B=blank):
        assert "KRV_A" not in environ and "KRV_B" not in environ
    assert environ["KRV_A"] == "set" and "KRV_B" not in environ


def test_every_change_made_in_the_block_is_undone(environ):
    environ["KRV_B"] = "kept"
    before = dict(environ)
    with modify_env():
        environ["KRV_A"] = "made inside"
        del environ["KRV_B"]
    assert dict(environ) == before


def test_environment_is_restored_when_the_body_raises(environ):
    before = dict(environ)
    with pytest.raises(KeyError, match="from the body"):
        with modify_env(KRV_A="1"):
            environ["KRV_B"] = "2"
            raise KeyError("from the body")
    assert dict(environ) == before


def test_exit_requests_from_the_body_restore_too(environ):
    before = dict(environ)
    with pytest.raises(SystemExit):
        with modify_env(KRV_A="1"):
            raise SystemExit(3)
    assert dict(environ) == before


def test_failing_value_stops_before_the_body(environ):
    body = []
    with pytest.raises(AttributeError, match="strip"):
        with modify_env(KRV_A="1", KRV_B=5):
            body.append(1)
    assert body == []
    assert environ["KRV_A"] == "1"  # the change applied before the failing keyword stays


def test_nested_blocks_restore_last_in_first_out(environ):
    with modify_env(KRV_A="outer"):
        with modify_env(KRV_A="inner", KRV_B="inner"):
            assert (environ["KRV_A"], environ["KRV_B"]) == ("inner", "inner")
        assert environ["KRV_A"] == "outer" and "KRV_B" not in environ
    assert "KRV_A" not in environ


def test_context_manager_is_single_use(environ):
    manager = modify_env(KRV_A="1")
    with manager:
        pass
    with pytest.raises((RuntimeError, AttributeError, TypeError)):
        with manager:
            pass


def test_blocks_serialised_across_a_thread_pool_each_restore(environ):
    lock = threading.Lock()
    before = dict(environ)

    def job(index):
        with lock:
            with modify_env(KRV_A=str(index)):
                seen = os.environ["KRV_A"]
            return seen == str(index) and "KRV_A" not in os.environ

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert all(pool.map(job, range(32)))
    assert dict(environ) == before


def test_overlapping_blocks_in_two_threads_undo_each_other(environ):
    # The environment is one for the whole process and each block restores
    # all of it: a block leaving in one thread takes away the changes of a
    # block still running in another.
    a_entered, b_entered, a_left = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    def first():
        with modify_env(KRV_A="a"):
            a_entered.set()
            b_entered.wait(10)
        a_left.set()

    def second():
        a_entered.wait(10)
        with modify_env(KRV_B="b"):
            b_entered.set()
            a_left.wait(10)
            seen["inside"] = os.environ.get("KRV_B")

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    assert seen["inside"] is None  # the first block's exit removed the second's change
    assert environ.get("KRV_A") == "a"  # and the second block restored the first one's change
