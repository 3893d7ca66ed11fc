"""Stand-in for the figure pool of the companion report decorators (``korvane.pytest_korvane.decorators``).

While allure-pytest writes results, a plot-and-attach wrapper records the
attachment at once and hands the drawing of its PNG to this pool: a few
worker processes that draw while the tests go on (``_FigurePool``). The
pytest plugin closes the pool once the test loop has ended
(``close_figure_pool``), before the report is made; what a process that
ended left undrawn is withdrawn from the results (``_settle_ended``).
"""

import contextlib
import functools
import json
import os
import pickle
import threading
import warnings

import allure_commons
import matplotlib

# A result file may be written, naming the PNG, before the PNG is: the
# generator fails on a result that names a missing file, so a figure that
# is not drawn after all is withdrawn from the results. Where the process
# that recorded it ends first (killed, or a pytest-xdist worker that
# crashed), a marker file beside the PNG-to-be, holding that process's id,
# says what to withdraw: the process that makes the report settles the
# markers of processes that have ended before it generates.

_worker_settings = None  # in a worker: the matplotlib settings of the last job
_PENDING = ".pending"  # suffix of the marker of a PNG not yet written


def _worker_start(test_process):
    global _worker_settings
    import signal
    from matplotlib import backend_bases
    # A worker is born with Ctrl+C's and Ctrl+\'s signals blocked (see
    # _block_terminal_keys); ignored as well, they are never taken, also
    # where there are no signal masks.
    for name in _TERMINAL_KEYS:
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_IGN)
    # The executor ends a worker it gives up on by SIGTERM.
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _signals(_RUN_ENDINGS))
    _end_with(test_process)
    warnings.simplefilter("ignore")  # nobody reads a worker's output
    matplotlib.use("agg", force=True)
    # pyplot's savefig renders the figure once more after saving it, for a
    # window that a worker does not have; the PNG does not depend on it.
    backend_bases.FigureCanvasBase.draw_idle = _no_idle_draw
    _worker_settings = None


def _end_with(test_process):
    """In a worker: end this process as soon as the process `test_process` has ended.

    However the test process ends (SIGTERM or SIGKILL included, where none of
    its own clean-up runs), its workers must not live on: each holds the fork
    server's and the resource tracker's pipes open, so those would live on as
    well, and a CI job that waits for its processes would hang on them. A
    worker's parent is the fork server, not the test process, so the parent-
    death signal does not reach it: a thread waits on the test process itself.
    """
    import threading
    try:
        handle = os.pidfd_open(test_process)
    except ProcessLookupError:
        os._exit(1)
    except (AttributeError, OSError):
        handle = None  # no process handles here: look every half second
    threading.Thread(target=_exit_after, args=(test_process, handle), daemon=True,
                     name="korvane test process watch").start()


def _exit_after(test_process, handle):
    import select
    if handle is not None:
        select.select([handle], [], [])
    else:
        import time
        while True:
            try:
                os.kill(test_process, 0)
            except ProcessLookupError:
                break
            except PermissionError:
                pass
            time.sleep(0.5)
    os._exit(1)


# Ctrl+C and Ctrl+\ at the terminal reach every process of its foreground
# process group, which the pool's processes are in. A handler that a new
# process sets comes too late: a fork server or resource tracker spends its
# first second importing, and a key then ends it with a traceback (and the
# figures with it). A blocked signal stays blocked across fork and exec, so
# the pool's thread blocks these for itself before it starts anything: every
# process it starts (the resource tracker, the fork server, and so the
# workers forked from it) is born with them blocked and never takes them.
# The test process still does: its other threads keep them unblocked. The
# pool's processes stay in the terminal's job (Ctrl+Z stops them with it,
# a signal to the job's process group reaches them) and end with the test
# process, which drains them first.
# SIGTERM and SIGHUP to the whole job (a CI job's time limit, a terminal
# that is closed) are blocked as well: the resource tracker, which is the one
# to remove the workers' semaphores once the test process has ended, lives
# on until it has (the workers take them again).
_TERMINAL_KEYS = ("SIGINT", "SIGQUIT")
_RUN_ENDINGS = ("SIGTERM", "SIGHUP")


def _signals(names):
    import signal
    return [getattr(signal, name) for name in names if hasattr(signal, name)]


def _block_terminal_keys():
    """Block Ctrl+C's and Ctrl+\\'s signals, and SIGTERM's and SIGHUP's, in the calling thread (where
    signal masks exist)."""
    import signal
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, _signals(_TERMINAL_KEYS + _RUN_ENDINGS))


# What the pool's processes leave on disk is named after the test process:
# the folder of the fork server's socket, and the semaphores of the workers'
# queues. The process removes them as it ends, also by SIGTERM or SIGHUP; a
# later run removes what a run killed outright (kill -9) left.
_LEFT_NAME = "korvane"


def _name_process_files():
    """Name this process's multiprocessing folder (unless it has one) and semaphores after it; first
    remove what such processes that have ended left."""
    import shutil
    import tempfile
    from multiprocessing import process, util
    _remove_files_of_ended_runs()
    config = process.current_process()._config
    config["semprefix"] = "/mp-{}{}".format(_LEFT_NAME, os.getpid())
    if config.get("tempdir") is None:
        folder = tempfile.mkdtemp(prefix="pymp-{}{}-".format(_LEFT_NAME, os.getpid()))
        # As multiprocessing removes a folder of its own at exit.
        util.Finalize(None, util._remove_temp_dir, args=(shutil.rmtree, folder), exitpriority=-100)
        config["tempdir"] = folder


def _remove_files_of_ended_runs():
    import glob
    import shutil
    import tempfile
    left = glob.glob(os.path.join(glob.escape(tempfile.gettempdir()), "pymp-" + _LEFT_NAME + "*"))
    left += glob.glob("/dev/shm/sem.mp-" + _LEFT_NAME + "*")
    for path in left:
        try:
            owner = int(os.path.basename(path).split(_LEFT_NAME, 1)[1].split("-", 1)[0])
            made = os.lstat(path).st_mtime
        except (ValueError, OSError):
            continue
        if owner == os.getpid() or _process_runs(owner, made):
            continue
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(OSError):
                os.remove(path)


def _remove_process_files():
    """Remove this process's multiprocessing folder, when it is one named after it."""
    import shutil
    from multiprocessing import process
    folder = process.current_process()._config.get("tempdir")
    if folder and os.path.basename(folder).startswith("pymp-{}{}-".format(_LEFT_NAME, os.getpid())):
        shutil.rmtree(folder, ignore_errors=True)


def _end_by_signal(number, frame):
    """SIGTERM's or SIGHUP's handler while the pool runs: remove the pool's files, then end by the signal
    as without the handler. The pool's processes end with this one."""
    import signal
    _remove_process_files()
    signal.signal(number, signal.SIG_DFL)
    signal.raise_signal(number)


def _start_resource_tracker():
    """Start multiprocessing's resource tracker now, unless it runs, keeping the keys blocked.

    The tracker's launcher blocks SIGINT for the tracker's start and unblocks
    it in the calling thread afterwards; the fork server's launcher starts
    the tracker first, so a fork server started in the same call would be
    born taking Ctrl+C. Started here, the tracker already runs then.
    """
    from multiprocessing import resource_tracker
    try:
        resource_tracker.ensure_running()
    finally:
        _block_terminal_keys()


def _worker_draw(kind, payload, paths, settings):
    """In a worker: draw the pickled `payload` as figures of `kind` into the files `paths`."""
    global _worker_settings
    if settings != _worker_settings:
        matplotlib.rcParams.update(settings)
        _worker_settings = settings
    buffers = _decorators._draw(kind, pickle.loads(payload))
    if len(buffers) != len(paths):
        raise RuntimeError("{} figures drawn for {} attachments".format(len(buffers), len(paths)))
    for buffer, path in zip(buffers, paths):
        # Under another name until complete: the results never hold half a PNG.
        partial = path + ".drawing"
        try:
            with open(partial, "wb") as out:
                out.write(buffer.getvalue())
            os.replace(partial, path)
        except BaseException:
            if os.path.exists(partial):
                os.remove(partial)
            raise
        _remove_if_there(path + _PENDING)


def _no_idle_draw(*args, **kwargs):
    return None


def _drawing_settings():
    """matplotlib's settings of the test process as stored, without the backend."""
    settings = dict.copy(matplotlib.rcParams)
    settings.pop("backend", None)
    return settings


def _pool_size():
    """Workers per test process: up to four, one core left to each test process.

    Under pytest-xdist every worker of it has a pool of its own, so the cores
    this process may run on are shared out among them first. With no core to
    spare (0) the test's process draws its figures itself: extra processes
    would only compete with the tests for the same cores.
    """
    try:
        processes = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    except ValueError:
        processes = 1
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this platform
        cores = os.cpu_count() or 1
    return max(0, min(4, cores // processes - 1))


class _Job(object):
    """One drawing job: its outcome (a future), the attachments it fills and where they are recorded."""

    def __init__(self, outcome, names, files, owner, attachments):
        self.outcome = outcome
        self.names = names
        self.files = files
        self.owner = owner
        self.attachments = attachments


class _FigurePool(object):
    """Worker processes drawing report figures into the Allure results folder.

    Made at the first figure of a pytest session that writes Allure results.
    Its `workers` processes are forked from a fork server that imported this
    module once (spawned, where there is no fork server); none is forked from
    the test process, which has threads whose locks a fork would copy. A
    thread of the pool hands the jobs over, so that a test never waits for
    the workers to start. At most `limit` jobs, of at most `byte_limit`
    bytes of pickled data together, wait or run at once (a job of any size
    when it is alone), which bounds the memory that the figures in flight
    take: beyond it the test's process draws the figure itself, as it would
    without a pool. `drain()` waits for every job; a job that fails leaves
    neither a file nor an attachment behind and is reported as a warning.
    """

    _current = None
    byte_limit = 256 * 1024 * 1024

    def __init__(self, listener, results, workers):
        self.listener = listener
        self.results = results
        self.workers = workers
        self.limit = 4 * workers
        self._room = threading.Lock()
        self._in_flight = [0, 0]  # jobs, bytes
        self._feed = None
        self._feeder = None
        self._jobs = []
        self._servers_before = None  # which of the pool's servers ran before it started
        self._ending_handlers = []  # the signals whose handler the pool set

    @classmethod
    def for_current_results(cls):
        """The pool of the allure-pytest run writing results now, or None (no such run)."""
        listener, results = _allure_results()
        if listener is None:
            return None
        current = cls._current
        if current is None or current.listener is not listener:
            if current is not None:
                current.close()
            current = cls(listener, results, _pool_size())
            listener.config.pluginmanager.register(_session_end_hooks(current))
            cls._current = current
        return current

    def submit(self, kind, subject, names):
        """Record the attachments `names` and queue their drawing.

        False when it is not queued: no worker (no core to spare), another
        Allure plugin that keeps attachments' bytes, no Allure step or test to
        attach to, a subject that cannot be pickled, or a full queue. The
        caller then
        draws the figure itself: the test's process works on while the
        workers are busy (or still starting), and waits for nothing.
        """
        import concurrent.futures
        if not self.workers:
            return False
        if _decorators._bytes_received(besides=[self.listener]):
            # Another plugin keeps the PNG too (a user's own): it gets the
            # bytes only when they are drawn here and attached as a whole.
            return False
        owner = self.listener.allure_logger.get_last_item(allure_commons.model2.ExecutableItem)
        if owner is None:
            return False
        try:
            payload = pickle.dumps(subject, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:
            return False
        self.report_failures()
        if not self._reserve(len(payload)):
            return False
        files = [allure_commons.model2.ATTACHMENT_PATTERN.format(
            prefix=allure_commons.utils.uuid4(), ext=_decorators._PNG.extension) for _ in names]
        try:
            for file_name in files:
                with open(os.path.join(self.results, file_name + _PENDING), "x") as marker:
                    marker.write(str(os.getpid()))
        except OSError:
            for file_name in files:
                _remove_if_there(os.path.join(self.results, file_name + _PENDING))
            self._release(len(payload))
            return False
        outcome = concurrent.futures.Future()
        outcome.add_done_callback(lambda done: self._release(len(payload)))
        if self._feeder is None:
            self._start()
        self._feed.put((outcome, (kind, payload, [os.path.join(self.results, f) for f in files],
                                  _drawing_settings())))
        attachments = [allure_commons.model2.Attachment(source=f, name=str(name), type=_decorators._PNG.mime_type)
                       for f, name in zip(files, names)]
        owner.attachments.extend(attachments)
        self._jobs.append(_Job(outcome, [str(name) for name in names], files, owner, attachments))
        # The other Allure plugins (the console step echo) hear of the attachment
        # now, in step with the test; allure-pytest's listener has it recorded.
        _decorators._announce(names, leave_out=[self.listener])
        return True

    def _reserve(self, size):
        """Count a job of `size` bytes in, unless the queue is full (False)."""
        with self._room:
            if self._in_flight[0] and (self._in_flight[0] >= self.limit
                                       or self._in_flight[1] + size > self.byte_limit):
                return False
            self._in_flight[0] += 1
            self._in_flight[1] += size
            return True

    def _release(self, size):
        # Runs on whichever thread finished the job.
        with self._room:
            self._in_flight[0] -= 1
            self._in_flight[1] -= size

    def _start(self):
        import queue
        import signal
        _name_process_files()
        if threading.current_thread() is threading.main_thread():
            for number in _signals(_RUN_ENDINGS):
                if signal.getsignal(number) is signal.SIG_DFL:
                    signal.signal(number, _end_by_signal)
                    self._ending_handlers.append(number)
        self._feed = queue.SimpleQueue()
        self._feeder = threading.Thread(target=self._hand_over, args=(self._feed,),
                                        name="korvane report figures", daemon=True)
        self._feeder.start()

    def _hand_over(self, feed):
        """The pool's thread: starts the workers, then hands each job to them until told to stop."""
        import concurrent.futures.process
        import multiprocessing
        _block_terminal_keys()
        self._servers_before = _servers_running()
        if "forkserver" in multiprocessing.get_all_start_methods():
            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload([__name__])
        else:
            context = multiprocessing.get_context("spawn")
        executor = None
        try:
            while True:
                job = feed.get()
                if job is None:
                    break
                outcome, arguments = job
                if not outcome.set_running_or_notify_cancel():
                    continue
                try:
                    if executor is None:
                        executor = self._new_executor(context)
                    try:
                        drawing = self._submit(executor, arguments)
                    except concurrent.futures.process.BrokenProcessPool:
                        # A worker died (its jobs fail and are reported): the
                        # figures after it get fresh workers.
                        executor.shutdown(wait=False)
                        executor = self._new_executor(context)
                        drawing = self._submit(executor, arguments)
                except BaseException as error:
                    outcome.set_exception(error)
                    continue
                drawing.add_done_callback(functools.partial(_pass_outcome, outcome))
        finally:
            if executor is not None:
                executor.shutdown(wait=True)

    def _new_executor(self, context):
        import concurrent.futures
        return concurrent.futures.ProcessPoolExecutor(
            max_workers=self.workers, mp_context=context, initializer=_worker_start, initargs=(os.getpid(),))

    @staticmethod
    def _submit(executor, arguments):
        # Submitting starts the workers, and the fork server before the first.
        _start_resource_tracker()
        return executor.submit(_worker_draw, *arguments)

    def drain(self, said=None):
        """Wait until every queued figure is written; report those that failed (into `said`, see
        `report_failures`)."""
        import concurrent.futures
        concurrent.futures.wait([job.outcome for job in self._jobs])
        self.report_failures(said=said)

    def report_failures(self, unfinished=False, said=None):
        """Forget finished jobs; withdraw the attachments of failed ones and warn about each (or, given
        the list `said`, add a line about each to it).

        With `unfinished`, the jobs still running are withdrawn as well.
        """
        jobs, self._jobs = self._jobs, []
        failed = []
        for job in jobs:
            if not job.outcome.done():
                if unfinished:
                    failed.append((job, "the test run was interrupted before it was drawn"))
                else:
                    self._jobs.append(job)
                continue
            error = job.outcome.exception()
            if error is not None:
                failed.append((job, "{}: {}".format(type(error).__name__, error)))
        if not failed:
            return
        for job, _ in failed:
            for attachment in job.attachments:
                if attachment in job.owner.attachments:
                    job.owner.attachments.remove(attachment)
        _withdraw(self.results, [file_name for job, _ in failed for file_name in job.files])
        for job, reason in failed:
            _decorators._warn_undrawn(job.names, reason, said)

    def _restore_ending_handlers(self):
        """Give SIGTERM and SIGHUP their default handling back where the pool's handler still has them."""
        import signal
        if threading.current_thread() is threading.main_thread():
            for number in self._ending_handlers:
                if signal.getsignal(number) is _end_by_signal:
                    signal.signal(number, signal.SIG_DFL)
        self._ending_handlers = []

    def close(self, said=None):
        """Drain, then stop the workers, and the fork server and resource tracker the pool started.

        Interrupted (Ctrl+C once more after the loop), it still lets the
        workers finish the figures they have; interrupted again, it stops
        waiting. Either way the figures not written by then are left out: a
        worker may still write them, but no result names them. Figures left
        out are warned about, or said into the list `said`.
        """
        try:
            self.drain(said)
        finally:
            try:
                if self._feeder is not None:
                    self._feed.put(None)
                    self._feeder.join()
                    self._feeder = None
                    _stop_servers(self._servers_before)
            finally:
                self._restore_ending_handlers()
                self.report_failures(unfinished=True, said=said)
                if _FigurePool._current is self:
                    _FigurePool._current = None


def close_figure_pool():
    """Write every figure still being drawn, then stop the figure pool's processes.

    The pytest plugin calls this once the test loop has ended, before the
    report is opened or generated: nothing is drawn after it, and processes
    left running would live on beside the report server. The workers stop,
    and so do the fork server and the resource tracker where the pool started
    them and no other process of this one's multiprocessing still runs. Where
    the report is made (no pytest-xdist worker, called once the workers have
    ended), it then withdraws from the results the figures that a process
    which has ended left undrawn. A figure drawn
    later starts a new pool. Returns the lines (texts) that say which
    figures are left out of the report, for the caller to show.
    """
    said = []
    current = _FigurePool._current
    if current is not None:
        current.close(said)
    listener, results = _allure_results()
    if listener is None:
        return said
    said += _settle_ended(results, others=not hasattr(listener.config, "workerinput"))
    return said


def _settle_ended(results, others):
    """Withdraw from `results` the undrawn PNGs that `_settle_pending` withdraws; returns the lines that say
    which figures are left out of the report (none, or one)."""
    removed = _settle_pending(results, others)
    return [_decorators._undrawn_text(removed, "the process drawing it ended before it was drawn")] if removed else []


def _pass_outcome(outcome, drawing):
    error = drawing.exception()
    if error is None:
        outcome.set_result(None)
    else:
        outcome.set_exception(error)


def _allure_results():
    """allure-pytest's listener and the folder its results go to, or (None, None)."""
    try:
        from allure_pytest.listener import AllureListener
    except ImportError:
        return None, None
    from allure_commons.logger import AllureFileLogger
    listeners, folders = [], []
    for plugin in allure_commons.plugin_manager.get_plugins():
        if isinstance(plugin, AllureListener):
            listeners.append(plugin)
        elif isinstance(plugin, AllureFileLogger):
            folders.append(getattr(plugin, "_report_dir", None))
    if len(listeners) != 1 or len(folders) != 1 or folders[0] is None:
        return None, None
    return listeners[0], str(folders[0])


def _withdraw_written(results, file_names):
    """Remove the attachments whose files are `file_names` from the results already written into
    `results`; returns the names of the attachments removed."""
    file_names = set(file_names)
    removed = []

    def without(node):
        if isinstance(node, dict):
            if isinstance(node.get("attachments"), list):
                kept = []
                for attachment in node["attachments"]:
                    if isinstance(attachment, dict) and attachment.get("source") in file_names:
                        removed.append(attachment.get("name"))
                    else:
                        kept.append(attachment)
                node["attachments"] = kept
            for value in node.values():
                without(value)
        elif isinstance(node, list):
            for value in node:
                without(value)

    if not file_names:
        return removed
    for entry in os.scandir(results):
        if not entry.name.endswith(("-result.json", "-container.json")):
            continue
        with open(entry.path, encoding="utf8") as handle:
            text = handle.read()
        if not any(file_name in text for file_name in file_names):
            continue
        data = json.loads(text)
        without(data)
        partial = entry.path + ".withdrawing"
        with open(partial, "w", encoding="utf8") as handle:
            json.dump(data, handle, ensure_ascii=False)
        os.replace(partial, entry.path)
    return removed


def _withdraw(results, file_names):
    """Take the PNGs `file_names` out of `results`: from the results written, and their files, half-written
    files and markers; returns the names of the attachments withdrawn from written results."""
    removed = _withdraw_written(results, file_names)
    for file_name in file_names:
        for suffix in ("", ".drawing", _PENDING):
            _remove_if_there(os.path.join(results, file_name + suffix))
    return removed


def _remove_if_there(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _settle_pending(results, others):
    """Withdraw from `results` the PNGs that this process, and with `others` the processes that have
    ended, recorded and left undrawn; returns the names of the attachments withdrawn from written results.

    Called once nothing this process recorded is still being drawn. A
    marker whose PNG is written is only removed; one of another process that
    still runs (a pytest-xdist worker that has not ended, another run writing
    into the same folder) is left to that process.
    """
    undrawn = []
    try:
        entries = [entry.name for entry in os.scandir(results) if entry.name.endswith(_PENDING)]
    except OSError:
        return
    for name in entries:
        marker = os.path.join(results, name)
        file_name = name[:-len(_PENDING)]
        try:
            with open(marker, encoding="ascii") as handle:
                owner = int(handle.read() or 0)
            marked_at = os.stat(marker).st_mtime
        except (OSError, ValueError):
            owner = 0
        if owner != os.getpid() and (not others or (owner > 0 and _process_runs(owner, marked_at))):
            continue
        if os.path.exists(os.path.join(results, file_name)):
            _remove_if_there(marker)
        else:
            undrawn.append(file_name)
    return _withdraw(results, undrawn)


def _process_runs(pid, since):
    """Whether the process `pid` runs and was started by `since` (a time stamp): not a process that
    has ended, nor one that got its id later."""
    import psutil
    try:
        process = psutil.Process(pid)
        return process.status() != psutil.STATUS_ZOMBIE and process.create_time() <= since + 1.0
    except psutil.NoSuchProcess:
        return False
    except psutil.Error:
        return True  # someone else's, and it runs


def _servers_running():
    """Whether multiprocessing's fork server and resource tracker of this process run: (bool, bool), or
    None where this platform or Python has them otherwise (they are then left alone)."""
    try:
        from multiprocessing import forkserver, resource_tracker
        return (forkserver._forkserver._forkserver_pid is not None,
                resource_tracker._resource_tracker._fd is not None)
    except (ImportError, AttributeError):
        return None


def _stop_servers(before):
    """Stop the fork server and the resource tracker unless they ran `before` (as `_servers_running`).

    Both are shared by all of this process's multiprocessing, so they stay
    while a child process of it runs, which may use them. Each ends once
    every holder of its pipe has closed it; the wait for that is bounded, so
    that a process that still holds one (a child forked without
    multiprocessing) cannot hold up the run.
    """
    import gc
    import multiprocessing
    if before is None or multiprocessing.active_children():
        return
    from multiprocessing import forkserver, resource_tracker, util
    if not before[0]:
        server = forkserver._forkserver
        with server._lock:
            pid, alive, address = server._forkserver_pid, server._forkserver_alive_fd, server._forkserver_address
            server._forkserver_pid = server._forkserver_alive_fd = server._forkserver_address = None
        if pid is not None:
            os.close(alive)
            if address and not util.is_abstract_socket_namespace(address):
                _remove_if_there(address)
            _reap(pid)
    if not before[1]:
        # The workers' queues give their semaphores back to the tracker as
        # they are collected; a tracker stopped before would report them as
        # leaked.
        gc.collect()
        tracker = resource_tracker._resource_tracker
        with tracker._lock:
            pid, fd = tracker._pid, tracker._fd
            tracker._pid = tracker._fd = None
        if fd is not None:
            os.close(fd)
        if pid is not None:
            _reap(pid)


def _reap(pid, timeout=5.0):
    """Wait up to `timeout` seconds for this process's child `pid` to end, and collect it."""
    import time
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return
        if done or time.monotonic() > deadline:
            return
        time.sleep(0.01)


def _session_end_hooks(pool):
    """pytest hooks that drain `pool` before its session's results are used, and close it."""
    import pytest

    class FigurePoolHooks(object):
        @pytest.hookimpl(wrapper=True)
        def pytest_runtest_teardown(self, item, nextitem):
            # After the last test of this process (of this pytest-xdist worker),
            # or the last before the session stops early, nothing more is
            # drawn: wait here, while its result is still open to withdraw a
            # failed figure from.
            try:
                return (yield)
            finally:
                session = item.session
                if nextitem is None or session.shouldstop or session.shouldfail:
                    pool.drain()

        @pytest.hookimpl(tryfirst=True)
        def pytest_sessionfinish(self, session):
            pool.drain()

        def pytest_unconfigure(self, config):
            config.pluginmanager.unregister(self)
            pool.close()

    return FigurePoolHooks()


# Last, so that the decorators module, which imports this one, finds every
# name of it defined when it is imported first.
from korvane.pytest_korvane import decorators as _decorators  # noqa: E402
