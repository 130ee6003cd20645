"""End to end: `main` and `clearmain` against loopback services with cached answers.

A historian on port 9000 of a loopback address and a cleaning service beside it answer
from bodies made once per size (rows ["YYYY-MM-DD HH:MM:SS", value] per point; one
ClearData object), so the services cost little. For each size the module's call, the
NumPy model (the same program in Python: requests, `json.loads`, the row loop, numpy and
the reference model) and the limit (the answers received by `requests`, their bytes read,
plus one simdjson parse pass over them) are timed alternately in this process; the module's
record must be the one its `pca` writes for the NumPy model's matrix, and agree with the
NumPy model's record, before any figure is printed.

A last row measures memory: the peak resident rise of one `get_history_value` call on one
answer of a few hundred megabytes, in a fresh process, beside that of receiving the same
answer with `requests` alone.
"""

import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import time
import types
from datetime import datetime, timedelta
from urllib.parse import quote

import numpy
import requests

from testbed import model as reference_model
from testbed.services import Answer, ServiceServer, start_on_fixed_port

SIZES = [(11, 60_480), (20, 200_000)]
QUICK_SIZES = [(11, 6_048)]
MEMORY_ROWS = 8_000_000  # about 300 MB of rows
QUICK_MEMORY_ROWS = 500_000
HISTORIAN_PATH = "/zorvwebapi/zorvtime/GetSamplingValueArrayFloat"
PERIOD = "2020-08-02 00:00:00,2020-08-09 00:00:00"
PERCENT = 0.85


def samples(points, rows, seed=20240610):
    """A correlated rows x points matrix in engineering units, four decimals, as a plant writes."""
    rng = numpy.random.default_rng([seed, points, rows])
    factors = max(2, points // 3)
    x = rng.normal(size=(rows, factors)) @ rng.normal(size=(factors, points))
    x += rng.normal(scale=0.5, size=(rows, points))
    x = x * rng.uniform(0.5, 20.0, size=points) + rng.uniform(-50.0, 400.0, size=points)
    return numpy.round(x, 4)


def stamps(rows):
    start = datetime(2020, 8, 2)
    return [(start + timedelta(seconds=10 * i)).strftime("%Y-%m-%d %H:%M:%S") for i in range(rows)]


def history_body(times, column):
    return json.dumps([[t, v] for t, v in zip(times, column.tolist())]).encode()


def tags(points):
    return ["P%02d" % (i + 1) for i in range(points)]


def training_request(points):
    names = tags(points)
    return {
        "Train_Data": {
            "time": PERIOD,
            "points": ",".join(names),
            "interval": 10000,
            "dead": ",".join("1" for _ in names),
            "limit": ",".join("1" if i % 2 else "0" for i in range(points)),
            "uplow": ";".join("-1000,10000" for _ in names),
        },
        "Hyper_para": {"percent": PERCENT},
        "conditon": "1=1",
        "smote": False,
    }


# --- the NumPy model: the program the module replaces, step by step --------------------------


def numpy_history(config, points, time_text, interval):
    url = "http://%s:9000%s" % (config._ZORV_IP, HISTORIAN_PATH)
    headers = {"Content-Type": "application/json;charset=utf-8"}
    value_array = []
    for item in points.split(","):
        group = []
        for period in time_text.split(";"):
            st, et = period.split(",")[:2]
            params = {"ItemName": item, "StartingTime": st, "TerminalTime": et}
            params["SamplingPeriod"] = interval
            answer = requests.get(url, headers=headers, params=params)
            content = answer.text.replace('"[', "[").replace(']"', "]")
            for row in json.loads(content):
                group.append(row[1])
        value_array.append(group)
    return numpy.transpose(numpy.array(value_array))


def numpy_main(config, info):
    data = info["Train_Data"]
    x = numpy_history(config, data["points"], data["time"], data["interval"])
    return reference_model.pca(x, info["Hyper_para"]["percent"]).replace("NaN", "-1")


def cleaning_url(config, info):
    data = info["Train_Data"]
    condition = info["conditon"].replace("=", "==").replace(">=", ">").replace("<=", "<")
    points, dead, limit = (data[key].split(",") for key in ("points", "dead", "limit"))
    uplow = data["uplow"].split(";")
    items, constraint = [], []
    for i, tag in enumerate(points):
        items.append({"ItemName": tag, "ClearDeadZone": "true" if dead[i] == "1" else "false"})
        if limit[i] == "1":
            low, high = uplow[i].split(",")[:2]
            constraint.append("[%s]>%s and [%s]<%s and " % (tag, low, tag, high))
    text = "".join(constraint)[:-4] if constraint else "1==1"
    text = (text + " and (" + condition + ")").replace("\n", " ")
    periods = []
    for period in data["time"].split(";"):
        st, et = period.split(",")[:2]
        periods.append({"StartingTime": st, "TerminalTime": et})
    interval = data["interval"]
    dcount = {10000: 60, 100000: 6, 300000: 5}.get(interval, 4)
    values = [str(items), str(periods), text, str(interval)]
    query = "ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s" % tuple(
        quote(value, safe="") for value in values
    )
    return "http://%s/zorvwebapi/zorvtime/GetCleaningData?%s&DCount=%d" % (
        config._CLEAN_IP,
        query,
        dcount,
    )


def numpy_cleaned(config, info):
    content = json.loads(requests.get(cleaning_url(config, info)).text)
    return content, numpy.array(list(content["ClearData"])).T


def with_counts(record, content):
    result = json.loads(record.replace("NaN", "-1"))
    result["BeforeCleanSamNum"] = content["BeforeCleanSamNum"]
    result["AfterCleanSamNum"] = content["AfterCleanSamNum"]
    result["CleanOrNot"] = True
    return json.dumps(result)


def numpy_clearmain(config, info):
    content, x = numpy_cleaned(config, info)
    return with_counts(reference_model.pca(x, info["Hyper_para"]["percent"]), content)


# --- the limit: the bytes received, one parse pass ---------------------------------------------


def limit_main(config, info, parse):
    url = "http://%s:9000%s" % (config._ZORV_IP, HISTORIAN_PATH)
    headers = {"Content-Type": "application/json;charset=utf-8"}
    st, et = PERIOD.split(",")
    for item in info["Train_Data"]["points"].split(","):
        params = {"ItemName": item, "StartingTime": st, "TerminalTime": et}
        params["SamplingPeriod"] = info["Train_Data"]["interval"]
        parse(requests.get(url, headers=headers, params=params).content)


def limit_clearmain(config, info, parse):
    parse(requests.get(cleaning_url(config, info)).content)


def simdjson_parse():
    """One full parse pass (simdjson's tape, numbers converted), or None without pysimdjson."""
    try:
        import simdjson
    except ImportError:
        return None
    parser = simdjson.Parser()

    def parse(body):
        # The document must go before the parser parses the next one.
        document = parser.parse(body)
        del document

    return parse


# --- the run -------------------------------------------------------------------------------


class Services:
    """The two loopback services, started once, their answers set per size."""

    def __init__(self):
        self.historian = start_on_fixed_port(9000)
        self.historian.key = lambda request: request.param("ItemName")
        self.cleaning = ServiceServer("127.0.0.1").start()
        self.config = types.SimpleNamespace(
            _ZORV_IP=self.historian.host, _CLEAN_IP=self.cleaning.address
        )

    def serve(self, points, rows):
        x = samples(points, rows)
        times = stamps(rows)
        answers = {tag: Answer(history_body(times, x[:, i])) for i, tag in enumerate(tags(points))}
        self.historian.answers = answers
        self.historian.default = Answer("[]")
        clear = {"ClearData": x.T.tolist(), "BeforeCleanSamNum": rows, "AfterCleanSamNum": rows}
        self.cleaning.default = Answer(json.dumps(clear))
        body = sum(len(answer.body) for answer in answers.values())
        return body, len(self.cleaning.default.body)

    def forget_requests(self):
        for server in (self.historian, self.cleaning):
            with server._lock:
                server.requests = []

    def stop(self):
        self.historian.stop()
        self.cleaning.stop()


def check_records(module, config, info):
    """The module's records are its `pca`'s for the NumPy model's matrices, and agree with the
    NumPy model's; returns an error text or None."""
    data = info["Train_Data"]
    x = numpy_history(config, data["points"], data["time"], data["interval"])
    record = module.main(info)
    if record != module.pca(x, PERCENT).replace("NaN", "-1"):
        return "main's record is not pca's of the matrix the NumPy steps make"
    agree, reason = reference_model.records_agree(reference_model.pca(x, PERCENT), record)
    if not agree:
        return "main and the NumPy model disagree: %s" % reason
    content, x = numpy_cleaned(config, info)
    result = module.clearmain(info)
    if result != with_counts(module.pca(x, PERCENT), content):
        return "clearmain's result is not the one for the matrix the NumPy steps make"
    expected = with_counts(reference_model.pca(x, PERCENT), content)
    agree, reason = reference_model.records_agree(expected, result)
    if not agree:
        return "clearmain and the NumPy model disagree: %s" % reason
    return None


def time_calls(calls, reps):
    times = {name: [] for name in calls}
    for _ in range(reps):
        for name, call in calls.items():
            gc.collect()
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def time_size(module, services, size, reps):
    points, rows = size
    history_bytes, cleaning_bytes = services.serve(points, rows)
    info = training_request(points)
    config = services.config
    module.config._ZORV_IP, module.config._CLEAN_IP = config._ZORV_IP, config._CLEAN_IP
    problem = check_records(module, config, info)
    if problem:
        return {"size": size, "problem": problem}
    parse = simdjson_parse()
    results = {"size": size, "bytes": {"main": history_bytes, "clearmain": cleaning_bytes}}
    for name, numpy_call, limit_call in (
        ("main", numpy_main, limit_main),
        ("clearmain", numpy_clearmain, limit_clearmain),
    ):
        calls = {
            "module": lambda name=name: getattr(module, name)(info),
            "numpy": lambda call=numpy_call: call(config, info),
        }
        if parse is not None:
            calls["limit"] = lambda call=limit_call: call(config, info, parse)
        results[name] = time_calls(calls, reps)
        services.forget_requests()
    return results


def release_free_memory():
    """Collects garbage and hands the allocator's free memory back, so that the next peak
    counts what a call allocates rather than what it reuses."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def memory_child(rows):
    """In a fresh process: the peak resident rise of receiving one answer of `rows` rows with
    requests, and of one get_history_value call on it, in bytes."""
    from benchmarks.measure import load_module, proc_status, reset_peak

    module = load_module()
    services = Services()
    try:
        times = stamps(1000)
        column = samples(1, rows)[:, 0]
        body = json.dumps([[times[i % 1000], v] for i, v in enumerate(column.tolist())]).encode()
        services.historian.answers = {"P": Answer(body)}
        del column
        module.config._ZORV_IP = services.config._ZORV_IP
        url = "http://%s:9000%s" % (services.config._ZORV_IP, HISTORIAN_PATH)
        module.get_history_value("P", PERIOD, 10000)  # one-time initialisation
        release_free_memory()
        before = reset_peak()
        received = requests.get(url, params={"ItemName": "P"}).content
        after = proc_status()
        client = after["VmHWM"] - before["VmRSS"]
        del received
        release_free_memory()
        before = reset_peak()
        matrix = module.get_history_value("P", PERIOD, 10000)
        after = proc_status()
        call = after["VmHWM"] - before["VmRSS"]
        del matrix
        # The same call through the host's json.loads and the row loop, as before.
        module.json = types.SimpleNamespace(loads=json.loads)
        release_free_memory()
        before = reset_peak()
        matrix = module.get_history_value("P", PERIOD, 10000)
        after = proc_status()
        host = after["VmHWM"] - before["VmRSS"]
        measured = {"body": len(body), "client": client, "call": call, "host": host}
        measured["matrix"] = matrix.nbytes
        print(json.dumps(measured))
    finally:
        services.stop()


def measure_memory(rows):
    command = [sys.executable, "-m", "benchmarks.run", "--services-memory-child", str(rows)]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, cwd=root)
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or ["no output"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1]), ""


def run(module, quick, no_memory, seconds_text, size_text):
    """Prints the end-to-end table; returns an error text when a record disagrees."""
    sizes = QUICK_SIZES if quick else SIZES
    services = Services()
    header = "%-16s %-10s %9s %11s %11s %8s %11s %10s" % (
        "points x rows",
        "call",
        "answers",
        "NumPy",
        "module",
        "ratio",
        "limit",
        "mod/limit",
    )
    print(header)
    print("-" * len(header))
    try:
        for size in sizes:
            result = time_size(module, services, size, reps=3 if quick else 5)
            if "problem" in result:
                return "%s: %s" % (size_text(size), result["problem"])
            for name in ("main", "clearmain"):
                med = result[name]
                limit = med.get("limit")
                print(
                    "%-16s %-10s %6.1f MB %11s %11s %7.1fx %11s %10s"
                    % (
                        "{} x {:,}".format(*size),
                        name,
                        result["bytes"][name] / 1e6,
                        seconds_text(med["numpy"]),
                        seconds_text(med["module"]),
                        med["numpy"] / med["module"],
                        seconds_text(limit) if limit else "n/a",
                        "%.1fx" % (med["module"] / limit) if limit else "n/a",
                    ),
                    flush=True,
                )
    finally:
        services.stop()
    print(
        "end to end: loopback services with cached answers; NumPy model = requests, json.loads, "
        "the row loop, numpy.array and the reference pca; limit = the answers received by "
        "requests plus one simdjson parse pass; the records agree"
    )
    if not no_memory:
        rows = QUICK_MEMORY_ROWS if quick else MEMORY_ROWS
        measured, note = measure_memory(rows)
        if measured is None:
            print("memory of one large answer not measured: %s" % note)
        else:
            print(
                "memory, peak rise for one answer of %.0f MB (%s rows): receiving it with "
                "requests %.0f MB; get_history_value on it %.0f MB (its matrix %.0f MB); the same "
                "through json.loads and the row loop %.0f MB"
                % (
                    measured["body"] / 1e6,
                    "{:,}".format(rows),
                    measured["client"] / 1e6,
                    measured["call"] / 1e6,
                    measured["matrix"] / 1e6,
                    measured["host"] / 1e6,
                )
            )
    return None
