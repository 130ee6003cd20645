"""The loopback historian and cleaning services, spoken to over HTTP as the module does."""

import json
import socket
import struct
import time
from pathlib import Path
from urllib.parse import quote

import numpy as np
import pytest
import requests

from pcatrain.sim import cleaning_service as cleaning
from pcatrain.sim.constraint_language import parse
from pcatrain.sim.plant import Plant
from pcatrain.sim.server import PlantServer
from pcatrain.sim.table_source import TableSource
from pcatrain.timeutil import format_stamp, parse_stamp
from pcatrain.wire import CLEANING_PATH, HISTORIAN_PATH

TIMEOUT = 10
HEADERS = {"Content-Type": "application/json;charset=utf-8"}
# Tags with characters that must survive the query string.
TAGS = ["A&B", "C=D", "it's", "E"]
ROWS = np.column_stack(
    [np.arange(30.0), np.arange(30.0) % 7, np.full(30, 2.5), np.r_[[4.0] * 6, np.arange(24.0)]]
)


@pytest.fixture(scope="module")
def table_server():
    source = TableSource(TAGS, ROWS, start="2020-08-02 00:00:00", step=60.0)
    with PlantServer(source) as server:
        yield server


@pytest.fixture(scope="module")
def plant_servers():
    plant = Plant()
    with PlantServer(plant) as plain, PlantServer(plant, quoted=True) as quoted:
        yield plant, plain, quoted


def historian(server, tag, start, end, interval):
    # The module's request: its address, header and the four parameters in this order.
    params = {
        "ItemName": tag,
        "StartingTime": start,
        "TerminalTime": end,
        "SamplingPeriod": interval,
    }
    return requests.get(
        "http://%s:9000%s" % (server.zorv_ip, HISTORIAN_PATH),
        headers=HEADERS,
        params=params,
        timeout=TIMEOUT,
    )


def repaired(text):
    """The module's repair of a quoted-array answer, then decoding."""
    return json.loads(text.replace('"[', "[").replace(']"', "]"))


def cleaning_url(server, items, periods, constraint, interval, dcount):
    # The module's URL: the literal texts of the lists, each value percent-encoded.
    values = [str(items), str(periods), constraint, str(interval), "%d" % dcount]
    return (
        "http://%s/zorvwebapi/zorvtime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s&DCount=%s"
        % ((server.clean_ip,) + tuple(quote(value, safe="") for value in values))
    )


def test_servers_take_distinct_loopback_addresses_on_port_9000(plant_servers):
    _, plain, quoted = plant_servers
    assert plain.port == quoted.port == 9000
    assert plain.host != quoted.host and plain.host.startswith("127.")
    assert plain.clean_ip == plain.host + ":9000"


def test_historian_plain_and_quoted_forms_give_the_plant_readings(plant_servers):
    plant, plain, quoted = plant_servers
    start, end = "2020-08-02 00:40:00", "2020-08-02 07:36:03"
    expected = plant.values(
        "TI201.PV", plant.sample_times(parse_stamp(start), parse_stamp(end), 300000)
    )
    rows = historian(plain, "TI201.PV", start, end, 300000).json()
    assert len(rows) == 84 and rows[0][0] == start and rows[-1][0] == "2020-08-02 07:35:00"
    assert [row[1] for row in rows] == expected.tolist()
    answer = historian(quoted, "TI201.PV", start, end, 300000).text
    assert isinstance(json.loads(answer), str)  # a JSON string holding the array text
    quoted_rows = repaired(answer)
    assert [row[1] for row in quoted_rows] == expected.tolist()
    assert quoted_rows[0][0] == 1596328800000  # milliseconds since 1970 of the first stamp
    assert (
        repaired(historian(plain, "TI201.PV", start, end, 300000).text) == rows
    )  # repair leaves it alone


def test_the_same_instant_reads_the_same_on_any_grid(plant_servers):
    _, plain, _ = plant_servers
    fine = historian(plain, "FI103.PV", "2020-08-05 15:20:43", "2020-08-05 18:45:46", 300000).json()
    coarse = historian(
        plain, "FI103.PV", "2020-08-05 15:20:43", "2020-08-05 18:45:46", 600000.0
    ).json()
    assert len(fine) == 42 and coarse == fine[::2]


def test_cleaning_over_http_matches_the_service_logic(table_server):
    items = [{"ItemName": tag, "ClearDeadZone": "true" if tag == "E" else "false"} for tag in TAGS]
    periods = [
        {"StartingTime": "2020-08-02 00:00:00", "TerminalTime": "2020-08-02 00:09:59"},
        {"StartingTime": "2020-08-02 00:20:00", "TerminalTime": "2020-08-02 00:40:00"},
    ]
    constraint = "[A&B]>2 and [A&B]<26  and ([C=D]!==3)"
    answer = requests.get(
        cleaning_url(table_server, items, periods, constraint, 60000, 5), timeout=TIMEOUT
    )
    assert answer.status_code == 200
    body = answer.json()
    direct = cleaning.clean(
        table_server.services.source,
        cleaning.parse_items(str(items)),
        cleaning.parse_periods(str(periods)),
        parse(constraint),
        60000,
        5,
    )
    assert body == direct
    # 10 + 10 instants (the table ends at 00:29); the constraint keeps A&B in 3..25 except
    # rows 3, 10, 17, 24 (C=D is 3); E is stuck at 4 for rows 0-5, of which only 4 and 5
    # remain: too few to clear.
    assert body["BeforeCleanSamNum"] == 20
    assert body["ClearData"][0] == [4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 20.0, 21.0, 22.0, 23.0, 25.0]
    assert len(body["ClearData"]) == 4 and body["ClearData"][2] == [2.5] * body["AfterCleanSamNum"]


GOOD_CLEANING = {
    "ItemsInfo": "[{'ItemName': 'E', 'ClearDeadZone': 'true'}]",
    "SamplingTimePeriods": (
        "[{'StartingTime': '2020-08-02 00:00:00', 'TerminalTime': '2020-08-02 00:10:00'}]"
    ),
    "Constraint": "1==1 and (1==1)",
    "SamplingPeriod": "60000",
    "DCount": "5",
}
GOOD_HISTORIAN = {
    "ItemName": "E",
    "StartingTime": "2020-08-02 00:00:00",
    "TerminalTime": "2020-08-02 00:10:00",
    "SamplingPeriod": "60000",
}


def _with(base, **changes):
    query = dict(base)
    for name, value in changes.items():
        if value is None:
            query.pop(name)
        else:
            query[name] = value
    return query


@pytest.mark.parametrize(
    "path, query, message",
    [
        (HISTORIAN_PATH, _with(GOOD_HISTORIAN, ItemName="nope"), "unknown point"),
        (
            HISTORIAN_PATH,
            _with(GOOD_HISTORIAN, TerminalTime=None),
            "TerminalTime exactly once (missing)",
        ),
        (HISTORIAN_PATH, _with(GOOD_HISTORIAN, StartingTime="yesterday"), "YYYY-MM-DD"),
        (HISTORIAN_PATH, _with(GOOD_HISTORIAN, SamplingPeriod="0"), "positive"),
        (HISTORIAN_PATH, _with(GOOD_HISTORIAN, SamplingPeriod="nan"), "positive"),
        (HISTORIAN_PATH, _with(GOOD_HISTORIAN, SamplingPeriod="5 min"), "not a number"),
        (HISTORIAN_PATH, _with(GOOD_HISTORIAN, SamplingPeriod="1e-320"), "too small"),
        (CLEANING_PATH, _with(GOOD_CLEANING, SamplingPeriod="1e-320"), "too small"),
        (CLEANING_PATH, _with(GOOD_CLEANING, DCount="five"), "DCount"),
        (CLEANING_PATH, _with(GOOD_CLEANING, DCount="0"), "DCount"),
        (CLEANING_PATH, _with(GOOD_CLEANING, Constraint="[E]>1 or"), "expected a [TAG]"),
        (CLEANING_PATH, _with(GOOD_CLEANING, Constraint="[missing]>1"), "unknown point"),
        (
            CLEANING_PATH,
            _with(GOOD_CLEANING, ItemsInfo="[{'ItemName': 'nope', 'ClearDeadZone': 'true'}]"),
            "unknown point",
        ),
        (CLEANING_PATH, _with(GOOD_CLEANING, ItemsInfo="open('x')"), "not a literal"),
        (CLEANING_PATH, _with(GOOD_CLEANING, SamplingTimePeriods="[{}]"), "StartingTime"),
        (CLEANING_PATH, _with(GOOD_CLEANING, SamplingPeriod=None), "SamplingPeriod exactly once"),
    ],
)
def test_malformed_requests_get_400_with_a_json_error(table_server, path, query, message):
    answer = requests.get(table_server.base_url + path, params=query, timeout=TIMEOUT)
    assert answer.status_code == 400
    assert message in answer.json()["error"]


def test_repeated_parameters_and_other_paths_and_methods(table_server):
    base = table_server.base_url
    repeated = requests.get(base + HISTORIAN_PATH + "?ItemName=E&ItemName=A%26B", timeout=TIMEOUT)
    assert (
        repeated.status_code == 400
        and "ItemName exactly once (repeated)" in repeated.json()["error"]
    )
    missing = requests.get(base + "/zorvwebapi/zorvtime/Other", timeout=TIMEOUT)
    assert missing.status_code == 404 and "error" in missing.json()
    posted = requests.post(base + CLEANING_PATH, data=b"{}", timeout=TIMEOUT)
    assert posted.status_code == 405 and "error" in posted.json()


def _raw(server, payload):
    with socket.create_connection((server.host, server.port), timeout=TIMEOUT) as connection:
        connection.sendall(payload)
        chunks = []
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize(
    "payload, status",
    [
        (b"GARBAGE\r\n\r\n", b" 400 "),
        (b"GET /x HTTP/9.9\r\n\r\n", b" 505 "),
        (b"GET /x FTP/1.0\r\n\r\n", b" 400 "),
        (b"GET " + HISTORIAN_PATH.encode() + b"?ItemName=%ff%fe HTTP/1.0\r\n\r\n", b" 400 "),
    ],
)
def test_broken_requests_are_answered_and_the_server_keeps_serving(table_server, payload, status):
    reply = _raw(table_server, payload)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert status in head.split(b"\r\n")[0]
    assert "error" in json.loads(body.decode("utf-8"))
    good = requests.get(
        table_server.base_url + HISTORIAN_PATH, params=GOOD_HISTORIAN, timeout=TIMEOUT
    )
    assert good.status_code == 200 and [row[1] for row in good.json()] == [4.0] * 6 + [
        0.0,
        1.0,
        2.0,
        3.0,
        4.0,
    ]


def test_table_rows_outside_the_history_are_left_out(table_server):
    answer = historian(
        table_server, "E", "2020-08-01 23:58:00", "2020-08-02 00:01:30", 30000
    ).json()
    assert answer == [
        ["2020-08-02 00:00:00", 4.0],
        ["2020-08-02 00:00:30", 4.0],
        ["2020-08-02 00:01:00", 4.0],
        ["2020-08-02 00:01:30", 4.0],
    ]
    assert (
        historian(table_server, "E", "2020-08-03 00:00:00", "2020-08-03 01:00:00", 60000).json()
        == []
    )


# --- limits of one answer and of the listening socket --------------------------------------------

SAMPLE_TAGS = ["FI103.PV", "TI201.PV", "TI203.PV"]
AUGUST = parse_stamp("2020-08-01 00:00:00")


def periods_of(*sample_counts, interval_s=1.0, gap=86400.0):
    """Periods one after the other holding these numbers of samples at the interval."""
    periods = []
    for index, count in enumerate(sample_counts):
        start = AUGUST + index * gap
        periods.append(
            {
                "StartingTime": format_stamp(start),
                "TerminalTime": format_stamp(start + (count - 1) * interval_s),
            }
        )
    return periods


@pytest.mark.parametrize(
    "service, counts, status, message",
    [
        pytest.param(
            "cleaning",
            [86400] * 50,
            413,
            "50 periods together would hold 4,320,000",
            id="fifty-days-at-1s",
        ),
        pytest.param(
            "cleaning", [100_001, 100_000], 413, "would hold 200,001", id="periods-add-up"
        ),
        pytest.param("cleaning", [100_000, 100_000], 200, None, id="cleaning-at-the-cap"),
        pytest.param(
            "historian", [200_001], 413, "the period would hold 200,001", id="historian-over"
        ),
        pytest.param("historian", [200_000], 200, None, id="historian-at-the-cap"),
    ],
)
def test_one_answer_holds_at_most_the_capped_number_of_samples(
    plant_servers, service, counts, status, message
):
    _, plain, _ = plant_servers
    periods = periods_of(*counts)
    if service == "cleaning":
        items = [{"ItemName": tag, "ClearDeadZone": "false"} for tag in SAMPLE_TAGS]
        url = cleaning_url(plain, items, periods, "1==1 and (1==1)", 1000, 4)
        answer = requests.get(url, timeout=60)
    else:
        (period,) = periods
        answer = historian(
            plain, SAMPLE_TAGS[0], period["StartingTime"], period["TerminalTime"], 1000
        )
    assert answer.status_code == status
    if status == 413:
        assert message in answer.json()["error"]
        assert "at most 200,000 are served in one answer" in answer.json()["error"]
    elif service == "cleaning":
        assert answer.json()["BeforeCleanSamNum"] == sum(counts) == 200_000
    else:
        assert len(answer.json()) == 200_000


def _http_get_line(path):
    return ("GET %s HTTP/1.0\r\n\r\n" % path).encode("ascii")


def test_a_few_hundred_clients_connecting_at_once_are_all_served():
    clients = 400
    somaxconn = Path("/proc/sys/net/core/somaxconn")
    if somaxconn.exists() and int(somaxconn.read_text()) < clients:
        pytest.skip("the kernel caps listen backlogs below %d" % clients)
    server = PlantServer(TableSource(TAGS, ROWS))  # listening, not accepting yet
    connections = []
    try:
        # Every connection must wait in the backlog: none is accepted before the server starts.
        for _ in range(clients):
            connections.append(socket.create_connection((server.host, server.port), timeout=10))
        server.start()
        query = "?ItemName=E&StartingTime=2020-08-02+00:00:00&TerminalTime=2020-08-02+00:01:00"
        for connection in connections:
            connection.sendall(_http_get_line(HISTORIAN_PATH + query + "&SamplingPeriod=60000"))
        statuses = []
        for connection in connections:
            reply = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                reply += chunk
            statuses.append(reply.split(b" ", 2)[1])
        assert statuses == [b"200"] * clients
    finally:
        for connection in connections:
            connection.close()
        server.stop()


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_a_client_gone_before_its_answer_is_logged_in_one_line(capsys, verbose):
    with PlantServer(Plant(), verbose=verbose) as server:
        capsys.readouterr()
        connection = socket.create_connection((server.host, server.port), timeout=10)
        # A large answer, and the connection reset at once, before the server writes it.
        query = "?ItemName=TI201.PV&StartingTime=2020-08-01+00:00:00"
        query += "&TerminalTime=2020-08-03+07:33:19&SamplingPeriod=1000"
        connection.sendall(_http_get_line(HISTORIAN_PATH + query))
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        logged = ""
        deadline = time.monotonic() + 120  # the answer is computed before it is written
        while "disconnected" not in logged and time.monotonic() < deadline:
            time.sleep(0.05)
            logged += capsys.readouterr().err
    lines = [line for line in logged.splitlines() if "disconnected" in line]
    assert len(lines) == 1 and lines[0].startswith("pcatrain-plant: client 127."), logged
    assert ("Traceback" in logged) == verbose
