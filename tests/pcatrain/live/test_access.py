"""Access to a watch: 401 without a user, 403 for a viewer's action or a POST without its CSRF
token, sessions from the login form, failed logins slowed and journaled without locking anyone
out, no secret ever shown, and TLS from a certificate and key."""

import base64
import datetime
import hashlib
import http.client
import json
import secrets
import socket
import ssl
import threading
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from pcatrain.live import access as access_module
from pcatrain.live.access import (
    COOKIE,
    Access,
    LoggedIn,
    Request,
    Throttle,
    ThrottleRules,
    TlsError,
    Who,
    client_key,
    login_page,
    safe_next,
    tls_context,
    wrap_listening_socket,
)
from pcatrain.live.refusal import Refusal
from pcatrain.stores.users import User, Users
from tests.support.browser import browser  # noqa: F401 (a fixture)

PASSWORDS = {"olga": "operator's secret", "vic": "viewer's secret"}
PAGE_FETCH = {"Sec-Fetch-Mode": "cors", "Sec-Fetch-Site": "same-origin"}
NAVIGATION = {"Sec-Fetch-Mode": "navigate", "Accept": "text/html,*/*"}


def cheap_user(name, role, password):
    """A user hashed with scrypt's smallest cost the users file admits, so tests run fast."""
    salt = secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode(), salt=salt, n=1 << 10, r=8, p=1, dklen=32)
    return User(name, role, 10, 8, 1, salt, digest)


@pytest.fixture(scope="module")
def users():
    return Users(
        "users",
        [
            cheap_user("olga", "operator", PASSWORDS["olga"]),
            cheap_user("vic", "viewer", PASSWORDS["vic"]),
        ],
    )


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def journal():
    return []


@pytest.fixture
def gate(users, journal, clock):
    return Access(users, journal.append, lambda: "2020-08-11 12:00:00", clock=clock)


def basic(name, password):
    token = base64.b64encode(("%s:%s" % (name, password)).encode()).decode()
    return {"Authorization": "Basic " + token}


def request(method="GET", path="/api/alarms", client="192.0.2.10", tls=False, **headers):
    headers.setdefault("Host", "plant:8090")
    return Request.of(
        method, path, {k.replace("_", "-"): v for k, v in headers.items()}, client, tls
    )


def with_headers(method, path, headers, client="192.0.2.10", tls=False):
    return Request.of(method, path, dict({"Host": "plant:8090"}, **headers), client, tls)


def logged_in(gate, name, client="192.0.2.10", tls=False):
    body = "name=%s&password=%s&next=/" % (
        name,
        PASSWORDS[name].replace("'", "%27").replace(" ", "+"),
    )
    done = gate.login(with_headers("POST", "/login", PAGE_FETCH, client, tls), body.encode())
    assert isinstance(done, LoggedIn), done
    return done


def session_headers(done, csrf=True, **more):
    token = done.cookie.split(";")[0]
    headers = dict(PAGE_FETCH, Cookie="theme=dark; " + token, **more)
    if csrf:
        headers["X-CSRF-Token"] = done.who.csrf
    return headers


def test_requests_without_the_right_user_are_refused(gate):
    olga, vic = logged_in(gate, "olga"), logged_in(gate, "vic")
    cases = [
        # (method, path, headers, act, status or the user's name, code)
        ("GET", "/api/alarms", {}, False, 401, "no-user"),
        ("GET", "/metrics", basic("vic", "guess"), False, 401, "login-failed"),
        ("GET", "/metrics", {"Authorization": "Basic !!"}, False, 401, "malformed"),
        ("GET", "/metrics", {"Authorization": "Bearer abc"}, False, 401, "malformed"),
        (
            "GET",
            "/metrics",
            {"Authorization": "Basic " + base64.b64encode(b"vic").decode()},
            False,
            401,
            "malformed",
        ),
        ("GET", "/api/alarms", dict(PAGE_FETCH, Cookie=COOKIE + "=forged"), False, 401, "no-user"),
        ("GET", "/", NAVIGATION, False, 303, "no-user"),
        ("GET", "/metrics", basic("vic", PASSWORDS["vic"]), False, "vic", None),
        ("GET", "/api/alarms", session_headers(vic, csrf=False), False, "vic", None),
        # acting takes an operator
        ("POST", "/api/alarms/q-1/ack", session_headers(vic), True, 403, "role"),
        ("POST", "/api/alarms/q-1/ack", basic("vic", PASSWORDS["vic"]), True, 403, "role"),
        ("POST", "/api/alarms/q-1/ack", session_headers(olga), True, "olga", None),
        ("POST", "/api/alarms/q-1/ack", basic("olga", PASSWORDS["olga"]), True, "olga", None),
        # a POST from the page carries its session's CSRF token
        ("POST", "/api/alarms/q-1/ack", session_headers(olga, csrf=False), True, 403, "csrf"),
        ("POST", "/logout", session_headers(vic, csrf=False), False, 403, "csrf"),
        (
            "POST",
            "/api/alarms/q-1/ack",
            dict(session_headers(olga), **{"X-CSRF-Token": vic.who.csrf}),
            True,
            403,
            "csrf",
        ),
        # Basic credentials a browser replays from another site
        (
            "POST",
            "/api/alarms/q-1/ack",
            dict(basic("olga", PASSWORDS["olga"]), Origin="https://evil.example"),
            True,
            403,
            "csrf",
        ),
        (
            "POST",
            "/api/alarms/q-1/ack",
            dict(basic("olga", PASSWORDS["olga"]), **{"Sec-Fetch-Site": "cross-site"}),
            True,
            403,
            "csrf",
        ),
        (
            "POST",
            "/api/alarms/q-1/ack",
            dict(basic("olga", PASSWORDS["olga"]), Origin="http://plant:8090"),
            True,
            "olga",
            None,
        ),
    ]
    for method, path, headers, act, expected, code in cases:
        outcome = gate.authorize(with_headers(method, path, headers), act=act)
        if isinstance(expected, str):
            assert isinstance(outcome, Who) and outcome.name == expected, (path, headers, outcome)
        else:
            assert isinstance(outcome, Refusal), (path, headers, outcome)
            assert (outcome.status, outcome.code) == (expected, code), (headers, outcome)
            assert json.loads(outcome.body())["error"]


def test_a_refusal_says_where_to_log_in_as_its_client_needs(gate):
    script = gate.authenticate(request(path="/metrics"))
    assert dict(script.headers)["WWW-Authenticate"] == 'Basic realm="pcatrain", charset="UTF-8"'
    page_fetch = gate.authenticate(with_headers("GET", "/api/samples", PAGE_FETCH))
    assert page_fetch.status == 401 and page_fetch.headers == ()  # no browser login dialog
    page = gate.authenticate(with_headers("GET", "/units/r1/?x=1", NAVIGATION))
    assert dict(page.headers)["Location"] == "/login?next=/units/r1/?x=1"


def test_a_session_carries_its_cookie_ends_in_time_and_at_logout(gate, clock):
    done = logged_in(gate, "olga")
    attributes = done.cookie.split("; ")
    assert attributes[0].startswith(COOKIE + "=") and len(attributes[0]) > len(COOKIE) + 40
    assert set(attributes[1:]) == {"Path=/", "Max-Age=43200", "HttpOnly", "SameSite=Strict"}
    assert "Secure" in logged_in(gate, "olga", tls=True).cookie.split("; ")
    assert done.location == "/" and done.who.role == "operator"
    assert logged_in(gate, "olga").cookie != done.cookie  # a new token each time

    clock.now += 12 * 3600 - 1
    assert gate.authenticate(with_headers("GET", "/", session_headers(done))).name == "olga"
    clock.now += 1
    ended = gate.authenticate(with_headers("GET", "/", session_headers(done)))
    assert (ended.status, ended.message) == (401, "the session has ended: log in again")

    again = logged_in(gate, "olga")
    headers = gate.logout(with_headers("POST", "/logout", session_headers(again)))
    assert dict(headers)["Set-Cookie"].startswith(COOKIE + "=; Path=/; Max-Age=0; HttpOnly")
    assert gate.authenticate(with_headers("GET", "/", session_headers(again))).status == 401


def test_a_user_removed_or_given_another_role_loses_their_sessions(gate, users):
    olga, vic = logged_in(gate, "olga"), logged_in(gate, "vic")
    gate.authenticate(request(**basic("olga", PASSWORDS["olga"])))
    demoted = [cheap_user("olga", "viewer", PASSWORDS["olga"])]
    gate.reload(Users("users", demoted))
    assert gate.authenticate(with_headers("GET", "/", session_headers(olga))).status == 401
    assert gate.authenticate(with_headers("GET", "/", session_headers(vic))).status == 401
    assert gate.authenticate(request(**basic("olga", PASSWORDS["olga"]))).role == "viewer"


def test_the_login_form_refuses_what_it_cannot_take(gate, journal):
    form = with_headers("POST", "/login", PAGE_FETCH)
    for body, status, code in [
        (b"name=olga", 400, "malformed"),
        (b"name=&password=x", 400, "malformed"),
        (b"name=olga&password=\xff", 400, "malformed"),
        (b"name=olga&password=" + b"x" * 5000, 400, "malformed"),
        (b"name=olga&password=wrong", 401, "login-failed"),
    ]:
        refused = gate.login(form, body)
        assert (refused.status, refused.code) == (status, code), body
    elsewhere = with_headers("POST", "/login", {"Origin": "https://evil.example"})
    assert gate.login(elsewhere, b"name=olga&password=x").code == "csrf"
    assert len(journal) == 1  # only the login that was checked
    # a login sends the browser back where it came from, never to another site
    body = b"name=vic&password=viewer%27s+secret&next=/units/r1/"
    assert gate.login(form, body).location == "/units/r1/"
    assert gate.login(form, body.replace(b"/units/r1/", b"//evil.example/")).location == "/"


@pytest.mark.parametrize(
    "target, kept",
    [
        ("/units/r1/?range=day", True),
        ("/", True),
        ("//evil.example/", False),
        ("/\\evil.example", False),
        ("https://evil.example/", False),
        ("/login?next=/", False),
        ("/\r\nSet-Cookie: x=1", False),
        (None, False),
    ],
)
def test_logins_go_only_to_the_watchs_own_pages(target, kept):
    assert safe_next(target) == (target if kept else "/")


def test_failed_logins_are_journaled_without_secrets(gate, journal):
    gate.authenticate(request(**basic("olga", "hunter2")))
    gate.login(
        with_headers("POST", "/login", PAGE_FETCH, client="2001:db8::7"), b"name=hunter3&password=x"
    )
    assert [entry.to_dict() for entry in journal] == [
        {
            "action": "login-failed",
            "user": "olga",
            "at": "2020-08-11 12:00:00",
            "reason": "wrong password",
            "client": "192.0.2.10",
        },
        {
            # a name that is no user's may be a password typed in the wrong field
            "action": "login-failed",
            "user": "",
            "at": "2020-08-11 12:00:00",
            "reason": "unknown name",
            "client": "2001:db8::7",
        },
    ]
    done = logged_in(gate, "olga")
    token = done.cookie.split(";")[0].split("=", 1)[1]
    shown = " ".join(
        repr(value)
        for value in (
            journal,
            done,
            done.who,
            request(**basic("olga", PASSWORDS["olga"])),
            with_headers("GET", "/", session_headers(done)),
            gate.authorize(with_headers("GET", "/", session_headers(done))),
        )
    )
    for secret in (
        "hunter2",
        PASSWORDS["olga"],
        token,
        done.who.csrf,
        basic("olga", "hunter2")["Authorization"][6:],
    ):
        assert secret not in shown


def test_failed_logins_are_slowed_per_name_and_address_but_lock_no_one_out(gate, clock):
    def tries(name, password, client):
        return gate.authenticate(request(path="/metrics", client=client, **basic(name, password)))

    attacker, console, stranger = "198.51.100.66", "192.0.2.10", "203.0.113.5"
    assert tries("olga", PASSWORDS["olga"], console).name == "olga"  # olga's usual console
    waits = []
    for _ in range(8):
        refused = tries("olga", "guess", attacker)
        if refused.status == 429:
            waits.append(int(dict(refused.headers)["Retry-After"]))
            clock.now += waits[-1]
            refused = tries("olga", "guess", attacker)
        assert refused.code == "login-failed"
    assert waits == [1, 2, 4, 8, 16]  # after 3 free failures, doubling
    # the name is slowed for strangers too, never for the console olga logs in from
    assert tries("olga", PASSWORDS["olga"], stranger).status == 429
    assert tries("olga", PASSWORDS["olga"], console).name == "olga"
    # the attacker's address is slowed whatever name it tries
    assert tries("vic", PASSWORDS["vic"], attacker).status == 429
    for _ in range(20):  # the wait never grows past a minute
        clock.now += 60
        assert tries("olga", "guess", attacker).code == "login-failed"
    assert int(dict(tries("olga", "guess", attacker).headers)["Retry-After"]) == 60
    clock.now += 15 * 60  # and quiet minutes forget it all
    assert tries("olga", PASSWORDS["olga"], stranger).name == "olga"


def test_tries_sent_at_once_are_slowed_as_tries_one_after_another(clock):
    throttle = Throttle(ThrottleRules(free=3), clock=clock)
    assert throttle.admit("olga", "a") == 0.0
    assert throttle.admit("olga", "b") > 0  # the same name is being checked
    assert throttle.admit("vic", "a") > 0  # the same address is
    assert throttle.admit("vic", "b") == 0.0
    throttle.done("olga", "a", succeeded=False)
    throttle.done("vic", "b", succeeded=True)
    assert throttle.admit("olga", "c") == 0.0


def test_ipv6_clients_are_slowed_by_their_64_bit_prefix():
    assert client_key("2001:db8:1:2:aaaa::1") == client_key("2001:db8:1:2:bbbb::2")
    assert client_key("2001:db8:1:3::1") != client_key("2001:db8:1:2::1")
    assert client_key("::ffff:192.0.2.1") == "192.0.2.1" == client_key("192.0.2.1")


def test_basic_credentials_are_checked_once_then_remembered_a_while(gate, clock, monkeypatch):
    checks = []
    verify = gate.users.verify
    monkeypatch.setattr(gate.users, "verify", lambda n, p: checks.append(n) or verify(n, p))
    scrape = request(path="/metrics", **basic("vic", PASSWORDS["vic"]))
    for _ in range(5):
        assert gate.authenticate(scrape).name == "vic"
    assert checks == ["vic"]
    clock.now += 301
    assert gate.authenticate(scrape).name == "vic" and checks == ["vic", "vic"]
    wrong = request(path="/metrics", **basic("vic", "nope"))
    gate.authenticate(wrong)
    gate.authenticate(wrong)
    assert checks == ["vic"] * 4  # a failure is never remembered


def test_csrf_tokens_are_compared_in_constant_time(gate, monkeypatch):
    done = logged_in(gate, "olga")
    compared = []
    real = access_module.hmac.compare_digest
    monkeypatch.setattr(
        access_module.hmac, "compare_digest", lambda a, b: compared.append((a, b)) or real(a, b)
    )
    post = with_headers("POST", "/api/alarms/x/ack", session_headers(done))
    assert isinstance(gate.authorize(post, act=True), Who)
    assert compared == [(done.who.csrf.encode(), done.who.csrf.encode())]
    form = with_headers("POST", "/logout", session_headers(done, csrf=False))
    assert gate.check_csrf(form, done.who, form_token=done.who.csrf) is None


def test_the_login_page_escapes_what_it_shows():
    page = login_page(
        '/units/r1/?a=1&b="><script>', "wrong <b>name</b> or password", title="Unit <1>"
    )
    assert "<script>" not in page and "<b>" not in page and "Unit &lt;1&gt;" in page
    assert 'action="/login"' in page and 'method="post"' in page
    assert 'name="next" value="/units/r1/?a=1&amp;b=&quot;&gt;&lt;script&gt;"' in page
    assert "wrong &lt;b&gt;name&lt;/b&gt; or password" in page


class _Site:
    """A small server of the access checks, as the watch's server will call them: the login
    form, a page that needs a user and carries its session's CSRF token, and an action."""

    def __init__(self, gate):
        self.gate = gate
        site = self

        class Handler(BaseHTTPRequestHandler):
            def _request(self):
                return Request.of(self.command, self.path, list(self.headers.items()), "127.0.0.1")

            def _answer(self, status, body, headers=(), kind="text/html; charset=utf-8"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _refused(self, refusal):
                self._answer(refusal.status, refusal.body(), refusal.headers, "application/json")

            def do_GET(self):
                if self.path.startswith("/login"):
                    target = self.path.partition("next=")[2] or "/"
                    return self._answer(200, login_page(target))
                who = site.gate.authorize(self._request())
                if isinstance(who, Refusal):
                    return self._refused(who)
                page = '<meta name="csrf" content="%s"><h1 id="who">%s, %s</h1>' % (
                    who.csrf,
                    who.name,
                    who.role,
                )
                self._answer(200, page)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/login":
                    done = site.gate.login(self._request(), body)
                    if isinstance(done, Refusal):
                        return self._answer(done.status, login_page("/", done.message))
                    return self._answer(303, "", done.headers)
                who = site.gate.authorize(self._request(), act=True)
                if isinstance(who, Refusal):
                    return self._refused(who)
                self._answer(200, '{"done": true}', kind="application/json")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site(gate):
    served = _Site(gate)
    yield served
    served.close()


ACT = """async (token) => {
    const headers = token ? {"X-CSRF-Token": token} : {};
    const answer = await fetch("/api/alarms/q-1/ack", {method: "POST", headers});
    return answer.status;
}"""


def test_a_browser_logs_in_and_acts_only_with_its_token(browser, site, tmp_path):  # noqa: F811
    page = browser.new_page(viewport={"width": 900, "height": 600})
    try:
        page.goto(site.url + "/units/r1/")
        assert page.url == site.url + "/login?next=/units/r1/"
        page.fill("#name", "olga")
        page.fill("#password", "wrong")
        page.click("button[type=submit]")
        assert page.text_content(".message") == "wrong name or password"
        page.screenshot(path=str(tmp_path / "login.png"))
        page.fill("#name", "olga")
        page.fill("#password", PASSWORDS["olga"])
        page.click("button[type=submit]")
        page.wait_for_selector("#who")
        assert page.url == site.url + "/"
        assert page.text_content("#who") == "olga, operator"
        assert COOKIE not in page.evaluate("document.cookie")  # HttpOnly: no script reads it
        (cookie,) = page.context.cookies()
        assert (cookie["name"], cookie["httpOnly"], cookie["sameSite"]) == (COOKIE, True, "Strict")
        token = page.get_attribute("meta[name=csrf]", "content")
        assert page.evaluate(ACT, "") == 403
        assert page.evaluate(ACT, "forged") == 403
        assert page.evaluate(ACT, token) == 200
    finally:
        page.close()


# TLS


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """(certificate, key, encrypted key) files of a self-signed certificate for 127.0.0.1."""
    x509 = pytest.importorskip("cryptography.x509")
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "pcatrain test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    import ipaddress

    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    folder = tmp_path_factory.mktemp("tls")
    paths = folder / "cert.pem", folder / "key.pem", folder / "encrypted.pem"
    paths[0].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    plain = serialization.NoEncryption()
    for path, encryption in (
        (paths[1], plain),
        (paths[2], serialization.BestAvailableEncryption(b"pw")),
    ):
        path.write_bytes(
            key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption
            )
        )
    return tuple(str(path) for path in paths)


def test_a_tls_socket_serves_https_and_a_silent_client_holds_up_no_other(certificate):
    cert, key, _ = certificate

    class Hello(BaseHTTPRequestHandler):
        timeout = 30
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = b"tls ok"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Hello, bind_and_activate=False)
    server.daemon_threads = True
    server.server_bind()
    server.server_activate()
    server.socket = wrap_listening_socket(server.socket, cert, key)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    silent = socket.create_connection(("127.0.0.1", port))  # connects, never says hello
    try:
        context = ssl.create_default_context(cafile=cert)
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        connection.request("GET", "/")
        answer = connection.getresponse()
        assert (answer.status, answer.read()) == (200, b"tls ok")
        assert connection.sock.version() in ("TLSv1.2", "TLSv1.3")
        connection.close()
        # a client that does not trust the certificate gets no connection
        with pytest.raises(ssl.SSLCertVerificationError):
            untrusting = http.client.HTTPSConnection(
                "127.0.0.1", port, context=ssl.create_default_context(), timeout=30
            )
            untrusting.request("GET", "/")
    finally:
        silent.close()
        server.shutdown()
        server.server_close()


def test_certificates_and_keys_that_cannot_serve_are_refused_in_one_line(certificate, tmp_path):
    cert, key, encrypted = certificate
    assert isinstance(tls_context(cert, key), ssl.SSLContext)
    (tmp_path / "garbage.pem").write_text("not a certificate\n")
    for arguments, message in [
        ((str(tmp_path / "gone.pem"), key), "cannot read --tls-cert .*gone.pem: no such file"),
        ((cert, str(tmp_path / "gone.pem")), "cannot read --tls-key .*gone.pem: no such file"),
        ((str(tmp_path / "garbage.pem"), key), "are not a certificate and its key"),
        ((cert, cert), "are not a certificate and its key"),
        ((cert, encrypted), "is encrypted: give a key without a passphrase"),
    ]:
        with pytest.raises(TlsError, match=message) as raised:
            tls_context(*arguments)
        assert "\n" not in str(raised.value)


def test_a_file_that_fails_while_it_is_loaded_is_refused_in_one_line(certificate, monkeypatch):
    # The files read well, then the loading itself fails with an OSError that is no SSLError
    # (the key replaced by one the server may not read in between).
    cert, key, _ = certificate

    def unreadable(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    def context_failing_to_load(protocol):
        context = ssl.SSLContext(protocol)
        context.load_cert_chain = unreadable
        return context

    # The module sees an ssl of its own; the real one is left as it is.
    seen = types.ModuleType("ssl")
    seen.__dict__.update(vars(ssl))
    seen.SSLContext = context_failing_to_load
    monkeypatch.setattr(access_module, "ssl", seen)
    with pytest.raises(TlsError, match="are not a certificate and its key .*Permission denied"):
        tls_context(cert, key)
