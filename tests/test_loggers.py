import datetime
import io
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

import korvane.utilities.loggers as loggers_module
from korvane.utilities.loggers import (
    PREFIX, PREFIX_WITH_SW_VER, StdErrorLogger, StdOutLogger, UnbufferedStreamWrapper, _Logger,
)

DASHES = "-" * 35


def test_header_texts():
    assert PREFIX_WITH_SW_VER == f"\n{DASHES}\nException occurred: {{0}} (SW version: {{1}})\n{DASHES}\n{{2}}"
    assert PREFIX == f"\n{DASHES}\nException occurred: {{0}}\n{DASHES}\n{{1}}"


def test_classes_and_their_texts():
    assert _Logger.__bases__ == (object,) and UnbufferedStreamWrapper.__bases__ == (object,)
    assert StdOutLogger.__bases__ == (_Logger,) and StdErrorLogger.__bases__ == (_Logger,)
    assert _Logger.__doc__ == "Base class for redirecting output streams (stdout, stderr) to the file"
    assert StdOutLogger.__doc__ == "Redirect standard output to log file"
    assert StdErrorLogger.__doc__ == "Redirect standard error to log file"
    assert UnbufferedStreamWrapper.__doc__ == "Wrapper that allows un-buffered stream"
    assert all(cls.__module__ == "korvane.utilities.loggers"
               for cls in (_Logger, StdOutLogger, StdErrorLogger, UnbufferedStreamWrapper))


def test_defaults():
    base = _Logger()
    assert (base.out_stream, base.log) == (None, None)
    out = StdOutLogger()
    assert out.out_stream is sys.__stdout__ and out.log == "default.log"
    err = StdErrorLogger()
    assert err.out_stream is sys.__stderr__ and err.log == "error.log" and err.sw_version == ""
    assert StdErrorLogger(filename="e.log", sw_version=2.1).sw_version == 2.1


@pytest.fixture
def console():
    return io.StringIO()


@pytest.fixture
def out_logger(tmp_path, console):
    logger = StdOutLogger(str(tmp_path / "out.log"))
    logger.out_stream = console
    return logger


@pytest.fixture
def error_logger(tmp_path, console):
    logger = StdErrorLogger(str(tmp_path / "err.log"))
    logger.out_stream = console
    return logger


@pytest.fixture
def fixed_now(monkeypatch):
    class FixedDatetime(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2021, 3, 5, 14, 7, 9)

    class FakeDatetimeModule:
        datetime = FixedDatetime

    monkeypatch.setattr(loggers_module, "datetime", FakeDatetimeModule)
    return "[05-Mar-2021 @ 02:07:09 PM]"


def read(logger):
    return pathlib.Path(logger.log).read_text(encoding="utf-8")


def test_writes_are_echoed_and_appended_as_they_are(out_logger, console):
    assert out_logger.write("abc") is None
    assert out_logger.write("def") is None
    assert read(out_logger) == "abcdef"
    assert console.getvalue() == "abcdef"


def test_bytes_are_decoded_from_utf8(out_logger, console):
    out_logger.write("é€\n".encode("utf-8"))
    class Raw(bytes):
        pass

    out_logger.write(Raw(b"\xc3\xa9"))
    with pytest.raises(TypeError):
        out_logger.write(bytearray(b"x"))  # not bytes: passed on as it is, and refused by the echo
    assert console.getvalue() == "é€\né"
    assert read(out_logger) == "é€\né"


def test_invalid_utf8_fails_before_anything(out_logger, console):
    with pytest.raises(UnicodeDecodeError):
        out_logger.write(b"\xff")
    assert console.getvalue() == "" and not pathlib.Path(out_logger.log).exists()


def test_flush_does_nothing(out_logger):
    assert out_logger.flush() is None
    assert not pathlib.Path(out_logger.log).exists()


@pytest.mark.parametrize("sw_version, third_line", [
    ("", "Exception occurred: {}"), (None, "Exception occurred: {}"),
    (2.1, "Exception occurred: {} (SW version: 2.1)"), ("1.0-rc", "Exception occurred: {} (SW version: 1.0-rc)"),
], ids=["empty", "None", "number", "text"])
def test_traceback_gets_a_header_in_the_file_only(error_logger, console, fixed_now, sw_version, third_line):
    error_logger.sw_version = sw_version
    chunk = "Traceback (most recent call last):\n"
    error_logger.write(chunk)
    error_logger.write("  File x\n")
    assert console.getvalue() == chunk + "  File x\n"
    header = f"\n{DASHES}\n{third_line.format(fixed_now)}\n{DASHES}\n"
    assert read(error_logger) == header + chunk + "  File x\n"


@pytest.mark.parametrize("chunk", [" Traceback", "traceback (most recent call last)", "Trace", "x Traceback"])
def test_only_a_chunk_beginning_with_the_word_gets_a_header(error_logger, chunk):
    error_logger.write(chunk)
    assert read(error_logger) == chunk


def test_stdout_logger_adds_no_header(out_logger):
    out_logger.write("Traceback (most recent call last):\n")
    assert read(out_logger) == "Traceback (most recent call last):\n"


def test_header_time_text_uses_the_real_clock(error_logger):
    error_logger.write("Traceback")
    third_line = read(error_logger).splitlines()[2]
    stamp = third_line[len("Exception occurred: "):]
    parsed = datetime.datetime.strptime(stamp, "[%d-%b-%Y @ %I:%M:%S %p]")
    assert abs((datetime.datetime.now() - parsed).total_seconds()) < 60


def test_error_logger_expects_text(error_logger):
    with pytest.raises(AttributeError, match="startswith"):
        error_logger.write_to_log(5)


@pytest.mark.parametrize("setting", ["frozen-true", "frozen-false", "pythonw"])
def test_no_console_echo_for_frozen_or_windowed_programs(monkeypatch, out_logger, console, tmp_path, setting):
    if setting == "frozen-true":
        monkeypatch.setattr(sys, "frozen", True, raising=False)
    elif setting == "frozen-false":
        monkeypatch.setattr(sys, "frozen", False, raising=False)
    else:
        monkeypatch.setattr(sys, "executable", r"C:\Python\pythonw.exe")
    out_logger.write("quiet")
    assert console.getvalue() == "" and read(out_logger) == "quiet"
    stream = io.StringIO()
    UnbufferedStreamWrapper(stream).write("quiet")
    assert stream.getvalue() == ""


@pytest.mark.parametrize("executable", [r"C:\Python\PYTHONW.EXE", "", None], ids=["capitals", "empty", "none"])
def test_other_executables_echo(monkeypatch, out_logger, console, executable):
    monkeypatch.setattr(sys, "executable", executable)
    out_logger.write("loud")
    assert console.getvalue() == "loud"


def test_failed_file_write_keeps_the_console_echo(out_logger, console, tmp_path):
    out_logger.log = str(tmp_path / "missing" / "out.log")
    with pytest.raises(FileNotFoundError) as info:
        out_logger.write("still shown")
    assert console.getvalue() == "still shown"
    assert info.value.filename == out_logger.log


def test_failed_echo_logs_nothing(out_logger):
    out_logger.out_stream = None
    with pytest.raises(AttributeError):
        out_logger.write("lost")
    assert not pathlib.Path(out_logger.log).exists()


def test_bare_logger_fails_on_its_first_write(monkeypatch):
    with pytest.raises(AttributeError):
        _Logger().write("x")
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    with pytest.raises(TypeError):
        _Logger().write("x")


def test_attributes_are_read_at_every_write(out_logger, tmp_path, console):
    out_logger.write("one")
    first = out_logger.log
    out_logger.log = tmp_path / "second.log"  # any path object io.open accepts
    other = io.StringIO()
    out_logger.out_stream = other
    out_logger.write("two")
    assert pathlib.Path(first).read_text() == "one" and (tmp_path / "second.log").read_text() == "two"
    assert console.getvalue() == "one" and other.getvalue() == "two"


def test_relative_log_path_follows_the_working_directory(monkeypatch, tmp_path, console):
    logger = StdOutLogger()
    logger.out_stream = console
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        monkeypatch.chdir(tmp_path / name)
        logger.write(name)
    assert (tmp_path / "a" / "default.log").read_text() == "a"
    assert (tmp_path / "b" / "default.log").read_text() == "b"


def test_files_go_through_the_module_io_when_it_is_replaced(monkeypatch, out_logger):
    opened = []

    class RecordingIo:
        @staticmethod
        def open(*args, **kwargs):
            opened.append((args, kwargs))
            return io.open(*args, **kwargs)

    monkeypatch.setattr(loggers_module, "io", RecordingIo)
    out_logger.write("x")
    assert opened == [((out_logger.log, "a"), {"encoding": "utf-8"})]
    assert read(out_logger) == "x"


def test_text_that_utf8_cannot_hold_fails_at_the_file(out_logger):
    with pytest.raises(UnicodeEncodeError):
        out_logger.write_to_log("\udc80")


def test_subclass_write_to_log_is_used(tmp_path, console):
    class Upper(StdOutLogger):
        def write_to_log(self, data):
            super().write_to_log(data.upper())

    logger = Upper(str(tmp_path / "u.log"))
    logger.out_stream = console
    logger.write("abc")
    assert read(logger) == "ABC" and console.getvalue() == "abc"


def test_concurrent_writes_keep_each_chunk_whole(out_logger):
    lines = [f"thread {t} line {i:03d}\n" for t in range(4) for i in range(200)]

    def writer(t):
        for i in range(200):
            out_logger.write(f"thread {t} line {i:03d}\n")

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(read(out_logger).splitlines(keepends=True)) == sorted(lines)


# --- what stream users ask of a logger ---------------------------------------------

def test_stream_questions_are_answered_by_the_console_stream(tmp_path):
    with open(tmp_path / "console.txt", "w", encoding="latin-1") as console:
        logger = StdOutLogger(str(tmp_path / "out.log"))
        logger.out_stream = console
        assert logger.encoding == "latin-1"
        assert logger.isatty() is False
        assert logger.fileno() == console.fileno()
    logger = StdOutLogger()
    assert logger.encoding == sys.__stdout__.encoding
    assert logger.isatty() == sys.__stdout__.isatty()


def test_stream_questions_without_a_console_stream():
    logger = _Logger()
    assert logger.encoding is None
    assert logger.isatty() is False
    with pytest.raises(io.UnsupportedOperation):
        logger.fileno()


def test_stream_questions_of_a_stream_without_a_descriptor(out_logger):
    with pytest.raises(io.UnsupportedOperation):
        out_logger.fileno()  # a StringIO has none, and says so


# --- UnbufferedStreamWrapper ---------------------------------------------------------

class RecordingStream:
    def __init__(self):
        self.calls = []
        self.encoding = "ascii"

    def write(self, data):
        self.calls.append(("write", data))
        return len(data)

    def flush(self):
        self.calls.append(("flush",))


def test_wrapper_writes_then_flushes():
    stream = RecordingStream()
    wrapper = UnbufferedStreamWrapper(stream)
    assert wrapper.stream is stream
    assert wrapper.write("abc") is None
    assert stream.calls == [("write", "abc"), ("flush",)]


def test_wrapper_forwards_every_other_attribute():
    stream = RecordingStream()
    wrapper = UnbufferedStreamWrapper(stream)
    assert wrapper.encoding == "ascii"
    wrapper.flush()
    assert stream.calls == [("flush",)]
    with pytest.raises(AttributeError):
        wrapper.no_such_attribute


def test_wrapper_swallows_errors_of_the_stream(tmp_path):
    closed = open(tmp_path / "f.txt", "w")
    closed.close()
    assert UnbufferedStreamWrapper(closed).write("x") is None

    class FailingWrite(RecordingStream):
        def write(self, data):
            raise OSError("gone")

    stream = FailingWrite()
    assert UnbufferedStreamWrapper(stream).write("x") is None
    assert stream.calls == []  # no flush after a failed write


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_wrapper_lets_interrupts_through(error):
    class Interrupted(RecordingStream):
        def flush(self):
            raise error()

    with pytest.raises(error):
        UnbufferedStreamWrapper(Interrupted()).write("x")


def test_wrapper_without_its_stream_raises_attribute_error():
    wrapper = UnbufferedStreamWrapper.__new__(UnbufferedStreamWrapper)
    with pytest.raises(AttributeError, match="stream"):
        wrapper.encoding


# --- installed as the process's streams ---------------------------------------------

CHILD_SCRIPT = textwrap.dedent("""
    import faulthandler
    import logging
    import sys

    from tqdm import tqdm

    from korvane.utilities.loggers import StdErrorLogger, StdOutLogger

    sys.stdout = StdOutLogger()
    sys.stderr = StdErrorLogger(sw_version="4.2")
    faulthandler.enable()  # asks sys.stderr for its file descriptor

    print("hello from print")
    print("second line", flush=True)
    logging.basicConfig(level=logging.INFO)
    logging.getLogger("demo").info("through logging")
    try:
        raise KeyError("handled")
    except KeyError:
        logging.getLogger("demo").exception("logged with its traceback")
    for _ in tqdm(range(3), desc="progress bar", mininterval=0):
        pass
    try:
        raise ValueError("inner")
    except ValueError as error:
        raise RuntimeError("outer") from error
""")


def test_installed_loggers_in_a_child_process(tmp_path):
    (tmp_path / "child.py").write_text(CHILD_SCRIPT)
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    result = subprocess.run([sys.executable, "child.py"], cwd=tmp_path, capture_output=True, text=True,
                            encoding="utf-8", timeout=120, env=env)
    assert result.returncode == 1

    # The console shows everything, with no header.
    assert result.stdout == "hello from print\nsecond line\n"
    for text in ("INFO:demo:through logging", "ERROR:demo:logged with its traceback", "KeyError: 'handled'",
                 "progress bar", "3/3", "ValueError: inner", "RuntimeError: outer",
                 "The above exception was the direct cause of the following exception"):
        assert text in result.stderr, text
    assert "Exception occurred" not in result.stderr

    # The files hold it.
    assert (tmp_path / "default.log").read_text(encoding="utf-8") == result.stdout
    error_log = (tmp_path / "error.log").read_text(encoding="utf-8")
    header = f"\n{DASHES}\nException occurred: "
    assert error_log.count("(SW version: 4.2)") == 2
    # One header per traceback of the chain; the traceback inside the logged
    # record is part of a chunk that begins with the record's text.
    assert error_log.count(header) == 2
    assert error_log.count("Traceback (most recent call last):") == 3
    for piece in error_log.split(header)[1:]:
        lines = piece.split("\n")
        assert lines[0].endswith("(SW version: 4.2)") and lines[1] == DASHES
        assert lines[2] == "Traceback (most recent call last):"
    without_headers = error_log
    for piece in error_log.split(header)[1:]:
        stamp_and_dashes = piece.split("\n", 2)[:2]
        without_headers = without_headers.replace(header + "\n".join(stamp_and_dashes) + "\n", "", 1)
    assert without_headers == result.stderr
