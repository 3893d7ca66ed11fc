// The end of a pytest-xdist run's workers (execnet gateways): after Ctrl+C
// the controller's loop ends before theirs do, and they write results until
// their sessions end. The report is made once every worker has ended, is
// down, or has been stopped; a stopped worker's test, and a crashed worker's,
// is in the results as broken unless the worker wrote its result.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process_tree.hpp"
#include "core/report_texts.hpp"
#include "run_end.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace korvane::pytest_plugin {

using namespace pybind11::literals;

namespace {

namespace core = korvane::core;

// The worker's process, or None (a gateway of another kind).
py::object worker_process(py::handle gateway) {
    py::object io = pyglue::getattr_or_null(gateway, py::str("_io"));
    if (!io) return py::none();
    py::object popen = pyglue::getattr_or_null(io, py::str("popen"));
    return popen ? popen : py::none();
}

// Whether the worker's process has ended (collected, so that it is not left
// as a zombie while the run goes on).
bool worker_down(py::handle gateway) {
    py::object process = worker_process(gateway);
    return !process.is_none() && !process.attr("poll")().is_none();
}

// The channel of a worker's session, while that session runs and its process
// lives; else None.
py::object open_session(py::handle gateway) {
    py::object node = pyglue::getattr_or_null(gateway, py::str("node"));
    if (!node || node.is_none()) return py::none();
    py::object channel = pyglue::getattr_or_null(node, py::str("channel"));
    if (!channel || channel.is_none() || pyglue::truthy(channel.attr("isclosed")()))
        return py::none();
    if (worker_down(gateway)) return py::none();
    return channel;
}

std::vector<std::string> gateway_ids(const std::vector<py::object>& gateways) {
    std::vector<std::string> ids;
    for (const py::object& gateway : gateways) ids.push_back(to_utf8(py::str(gateway.attr("id"))));
    return ids;
}

// The workers whose sessions still run.
std::vector<py::object> running_workers(py::handle manager) {
    std::vector<py::object> running;
    for (py::handle gateway : manager.attr("group")) {
        if (!open_session(gateway).is_none())
            running.push_back(py::reinterpret_borrow<py::object>(gateway));
    }
    return running;
}

// The workers whose sessions still run once `until` (a time.monotonic()
// value) has come; a wait longer than core::kUnsaidWait is said as it begins.
// `told`: whether the wait has been said already.
std::vector<py::object> wait_for_workers(py::handle config, py::handle manager, double until,
                                         bool& told) {
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double quiet_until = monotonic().cast<double>() +
                               std::chrono::duration<double>(core::kUnsaidWait).count();
    for (;;) {
        const std::vector<py::object> running = running_workers(manager);
        const double now = monotonic().cast<double>();
        if (running.empty() || now >= until) return running;
        if (!told && now >= quiet_until) {
            tell(config, core::workers_waiting_message("korvane", gateway_ids(running),
                                                       static_cast<int>(std::ceil(until - now))));
            told = true;
        }
        try {
            open_session(running.front()).attr("waitclose")(0.1);
        } catch (py::error_already_set& error) {
            // Timed out, or the session ended with an error: looked at again above.
            if (error.matches(PyExc_KeyboardInterrupt)) throw;
        }
    }
}

// Whether pytest-xdist's `scheduler` schedules by group: it names a test
// "<node id>@<group>".
bool scheduling_by_group(py::handle scheduler) {
    return pyglue::equal(py::type::handle_of(scheduler).attr("__name__"),
                         py::str("LoadGroupScheduling"));
}

// The pytest node id of the test that the worker of `gateway` runs, as its
// scheduler has it (the first of the worker's tests that has not
// completed), or None.
py::object running_test(py::handle config, py::handle gateway) {
    py::object dsession = config.attr("pluginmanager").attr("get_plugin")("dsession");
    py::object scheduler = pyglue::getattr_or_null(dsession, py::str("sched"));
    py::object node = pyglue::getattr_or_null(gateway, py::str("node"));
    if (!scheduler || scheduler.is_none() || !node) return py::none();
    // Load, each and work-stealing scheduling: indexes into the node's collection.
    py::object pending = pyglue::getattr_or_null(scheduler, py::str("node2pending"));
    if (pending && !pending.is_none()) {
        py::object indexes = pending.attr("get")(node);
        if (indexes.is_none() || !pyglue::truthy(indexes)) return py::none();
        return scheduler.attr("node2collection")[node][indexes[py::int_(0)]];
    }
    // Scheduling by scope, file or group: node ids with whether each completed.
    py::object assigned = pyglue::getattr_or_null(scheduler, py::str("assigned_work"));
    if (!assigned || assigned.is_none()) return py::none();
    py::object work = assigned.attr("get")(node);
    if (work.is_none()) return py::none();
    // Scheduling by group names a test "<node id>@<group>".
    const bool grouped = scheduling_by_group(scheduler);
    for (py::handle scope : work.attr("values")()) {
        for (py::handle item : scope.attr("items")()) {
            if (pyglue::truthy(item[py::int_(1)])) continue;
            py::str nodeid = py::str(item[py::int_(0)]);
            if (!grouped) return nodeid;
            return nodeid.attr("rsplit")("@", 1)[py::int_(0)];
        }
    }
    return py::none();
}

// The process id of a worker, or 0.
int worker_pid(py::handle gateway) {
    py::object process = worker_process(gateway);
    return process.is_none() ? 0 : process.attr("pid").cast<int>();
}

// What a worker's figure pool leaves in the temporary folder and in shared
// memory is named after the worker's process (the companion decorators name
// it "pymp-korvane<pid>-*" and "sem.mp-korvane<pid>-*"); a worker that was
// stopped could not remove it.
void remove_pool_files_of(int pid) {
    py::object glob = py::module_::import("glob");
    py::object os = py::module_::import("os");
    py::object shutil = py::module_::import("shutil");
    py::object temporary = py::module_::import("tempfile").attr("gettempdir")();
    const std::string name = "korvane" + std::to_string(pid) + "-*";
    py::object folders = glob.attr("glob")(
        os.attr("path").attr("join")(glob.attr("escape")(temporary), py::str("pymp-" + name)));
    for (py::handle folder : folders) shutil.attr("rmtree")(folder, "ignore_errors"_a = true);
    for (py::handle semaphore : glob.attr("glob")(py::str("/dev/shm/sem.mp-" + name))) {
        try {
            os.attr("remove")(semaphore);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
        }
    }
}

#ifndef _WIN32
// In a worker: Python's own SIGINT handler, below the filter that drops the
// controller's Ctrl+C once one has been taken.
struct sigaction g_python_sigint {};
volatile std::sig_atomic_t g_sigint_taken = 0;
bool g_filter_wanted = false;

void controller_ctrl_c_filter(int number, siginfo_t* info, void* context) {
    const bool from_controller =
        info != nullptr && info->si_code == SI_USER && info->si_pid == getppid();
    if (from_controller && g_sigint_taken) return;
    g_sigint_taken = 1;
    if ((g_python_sigint.sa_flags & SA_SIGINFO) != 0) {
        g_python_sigint.sa_sigaction(number, info, context);
    } else if (g_python_sigint.sa_handler != SIG_DFL && g_python_sigint.sa_handler != SIG_IGN) {
        g_python_sigint.sa_handler(number);
    }
}
#endif

}  // namespace

py::object xdist_node_manager(py::handle config) {
    py::object dsession = config.attr("pluginmanager").attr("get_plugin")("dsession");
    if (dsession.is_none()) return py::none();
    py::object manager = pyglue::getattr_or_null(dsession, py::str("nodemanager"));
    return manager ? manager : py::none();
}

WorkersEnd::WorkersEnd(py::object config, py::object manager, py::object alluredir)
    : config_(std::move(config)), manager_(std::move(manager)), alluredir_(std::move(alluredir)) {}

void WorkersEnd::tell_to_stop() {
#ifndef _WIN32
    for (const py::object& gateway : running_workers(manager_)) {
        const int pid = worker_pid(gateway);
        if (pid > 0) ::kill(pid, SIGINT);
    }
#endif
}

void WorkersEnd::wait_or_stop(bool report_made) {
    if (until_ == 0) {
        until_ = py::module_::import("time").attr("monotonic")().cast<double>() + kWorkerWaitSeconds;
    }
    const std::vector<py::object> left = wait_for_workers(config_, manager_, until_, told_);
    if (left.empty()) return;
    stop_now();
    std::vector<std::string> tests;
    for (const py::object& gateway : left) {
        py::object nodeid = running_test(config_, gateway);
        if (nodeid.is_none() || !pyglue::truthy(alluredir_)) continue;
        const std::string test = to_utf8(nodeid);
        // The scheduler hears of a finished test only while the loop runs.
        if (has_result_of(alluredir_, test)) continue;
        tests.push_back(test);
        write_broken_test(alluredir_, test,
                          core::stopped_test_message(to_utf8(py::str(gateway.attr("id"))),
                                                     kWorkerWaitSeconds));
    }
    note(config_, from_utf8(core::workers_stopped_message("korvane", gateway_ids(left),
                                                          kWorkerWaitSeconds, tests, report_made)));
}

void WorkersEnd::stop_now() {
    for (const py::object& gateway : running_workers(manager_)) {
        const int pid = worker_pid(gateway);
        if (pid > 0) stopped_.push_back(pid);
        gateway.attr("_io").attr("kill")();
    }
}

void WorkersEnd::tear_down() {
    manager_.attr("teardown_nodes")();
    for (int pid : stopped_) remove_pool_files_of(pid);
    stopped_.clear();
}

int WorkersEnd::traverse(visitproc visit, void* arg) const {
    return pyglue::visit_objects(visit, arg, config_, manager_, alluredir_);
}

bool has_result_of(py::handle alluredir, const std::string& nodeid) {
    const auto [name, full_name] = core::allure_test_names(nodeid);
    py::object json = py::module_::import("json");
    py::object os = g_module.global("os");
    py::object entries;
    try {
        entries = os.attr("listdir")(alluredir);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
    const py::str wanted_name = from_utf8(name);
    const py::str wanted_full_name = from_utf8(full_name);
    for (py::handle entry : entries) {
        if (!pyglue::truthy(py::str(entry).attr("endswith")("-result.json"))) continue;
        py::object result;
        try {
            py::object file = g_module.global("open")(os.attr("path").attr("join")(alluredir, entry),
                                                      "r", "encoding"_a = "utf8");
            try {
                result = json.attr("load")(file);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        } catch (py::error_already_set& error) {
            // Gone meanwhile, or still being written.
            if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
            continue;
        }
        if (!py::isinstance<py::dict>(result)) continue;
        if (pyglue::equal(result.attr("get")("name"), wanted_name) &&
            pyglue::equal(result.attr("get")("fullName"), wanted_full_name)) {
            return true;
        }
    }
    return false;
}

void write_broken_test(py::handle alluredir, const std::string& nodeid, const std::string& message) {
    py::object model = py::module_::import("allure_commons.model2");
    py::object utils = py::module_::import("allure_commons.utils");
    const auto [name, full_name] = core::allure_test_names(nodeid);
    // As allure-pytest identifies a test across runs; a parametrized one by
    // its name, as its parameters' values are not known here.
    py::object history = name.find('[') == std::string::npos
                             ? utils.attr("md5")(from_utf8(full_name))
                             : utils.attr("md5")(from_utf8(full_name), from_utf8(name));
    py::object now = utils.attr("now")();
    // Its module, as allure-pytest names a test's suite.
    std::string suite = std::filesystem::path(nodeid.substr(0, nodeid.find("::"))).stem().string();
    py::object result = model.attr("TestResult")(
        "uuid"_a = utils.attr("uuid4")(), "name"_a = from_utf8(name),
        "fullName"_a = from_utf8(full_name), "historyId"_a = history,
        "status"_a = model.attr("Status").attr("BROKEN"),
        "statusDetails"_a = model.attr("StatusDetails")("message"_a = from_utf8(message)),
        "stage"_a = "finished", "start"_a = now, "stop"_a = now);
    result.attr("labels").attr("append")(
        model.attr("Label")("name"_a = "suite", "value"_a = from_utf8(suite)));
    py::module_::import("allure_commons.logger")
        .attr("AllureFileLogger")(alluredir, "clean"_a = false)
        .attr("report_result")(result);
}

void take_controller_ctrl_c_once() {
#ifndef _WIN32
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    const bool ours = (current.sa_flags & SA_SIGINFO) != 0 &&
                      current.sa_sigaction == &controller_ctrl_c_filter;
    if (ours) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
        return;  // Ctrl+C is not taken here at all
    }
    g_python_sigint = current;
    struct sigaction filter = current;
    filter.sa_flags |= SA_SIGINFO;
    filter.sa_sigaction = &controller_ctrl_c_filter;
    sigaction(SIGINT, &filter, nullptr);
    g_filter_wanted = true;
#endif
}

namespace {

// How long the controller waits, after SIGTERM or SIGHUP, for its workers'
// processes (and those they started) before it ends without them.
constexpr double kWorkersEndingGrace = 10;

// The signals that end a run, and the handlers they had before the
// controller took them.
std::vector<std::pair<py::object, py::object>>* g_run_ending_handlers = nullptr;

// SIGTERM or SIGHUP on the controller: the workers get it too (pytest alone
// may have got it), and the run ends by it once their processes, and those
// of their figure pools, have ended.
void end_with_workers(py::handle manager, int number) {
    std::vector<int> pids;
    for (py::handle gateway : manager.attr("group")) {
        const int pid = worker_pid(gateway);
        if (pid > 0) pids.push_back(pid);
    }
#ifdef __linux__
    // What the workers started (their figure pools' fork servers and
    // resource trackers) comes to this process once its worker has ended,
    // and so stays in view until it has ended too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    std::vector<core::ProcessIdentity> tree;
    const auto look_again = [&tree, number] {
        const std::size_t known = tree.size();
        for (int pid : core::descendant_processes(getpid())) core::add_process_tree(tree, pid);
        // Those started meanwhile are told as well.
        const std::vector<core::ProcessIdentity> added(tree.begin() + static_cast<long>(known),
                                                       tree.end());
        core::signal_processes(added, number, true);
    };
    py::object time = py::module_::import("time");
    try {
        look_again();
        const double until = time.attr("monotonic")().cast<double>() + kWorkersEndingGrace;
        while (core::any_running(tree) && time.attr("monotonic")().cast<double>() < until) {
            // Collects the workers (children of this process) that have ended.
            for (py::handle gateway : manager.attr("group")) worker_down(gateway);
            time.attr("sleep")(0.02);
            look_again();
        }
        for (int pid : pids) remove_pool_files_of(pid);
    } catch (const std::exception&) {
        // Whatever went wrong with the wait, the run still ends by the signal.
        PyErr_Clear();
    }
    end_run_by_signal(number);
}

}  // namespace

void end_run_with_workers(py::handle config) {
#ifndef _WIN32
    if (g_run_ending_handlers != nullptr) return;
    py::object manager = xdist_node_manager(config);
    if (manager.is_none()) return;
    py::object signal = py::module_::import("signal");
    py::object handler = pyglue::function(
        pyglue::Declaration{.name = "end_with_workers", .parameters = {"number", "frame"}},
        [manager](py::handle number, py::handle) { end_with_workers(manager, number.cast<int>()); });
    auto* previous = new std::vector<std::pair<py::object, py::object>>();
    for (const char* name : {"SIGTERM", "SIGHUP"}) {
        py::object number = signal.attr(name);
        // Only where the default stands: a handler of the user's is left alone.
        if (!pyglue::equal(signal.attr("getsignal")(number), signal.attr("SIG_DFL"))) continue;
        try {
            previous->emplace_back(number, signal.attr("signal")(number, handler));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;  // not the main thread
        }
    }
    g_run_ending_handlers = previous;
#else
    (void)config;
#endif
}

void end_run_alone() {
    if (g_run_ending_handlers == nullptr) return;
    py::object signal = py::module_::import("signal");
    for (auto& [number, handler] : *g_run_ending_handlers) signal.attr("signal")(number, handler);
    delete g_run_ending_handlers;
    g_run_ending_handlers = nullptr;
}

void keep_controller_ctrl_c_filter() {
#ifndef _WIN32
    if (g_filter_wanted) take_controller_ctrl_c_once();
#endif
}

void note_crashed_test(py::handle config, py::handle report) {
    if (is_xdist_worker(config) || !py::hasattr(report, "node")) return;
    if (!pyglue::equal(report.attr("when"), py::str("???"))) return;
    if (!pyglue::truthy(report.attr("failed"))) return;
    py::object alluredir = config.attr("getoption")("--alluredir", py::none());
    if (!pyglue::truthy(alluredir)) return;
    py::object nodeid_text = report.attr("nodeid");
    py::object dsession = config.attr("pluginmanager").attr("get_plugin")("dsession");
    py::object scheduler =
        dsession.is_none() ? py::object() : pyglue::getattr_or_null(dsession, py::str("sched"));
    if (scheduler && !scheduler.is_none() && scheduling_by_group(scheduler)) {
        nodeid_text = nodeid_text.attr("rsplit")("@", 1)[py::int_(0)];
    }
    const std::string nodeid = to_utf8(nodeid_text);
    if (has_result_of(alluredir, nodeid)) return;
    write_broken_test(alluredir, nodeid, to_utf8(py::str(report.attr("longrepr"))));
}

}  // namespace korvane::pytest_plugin
