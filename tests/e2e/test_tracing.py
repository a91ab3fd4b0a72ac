"""The tracing handler through the ferni binary: spans exported to a small
OTLP collector over http/protobuf and gRPC (bodies decoded by protoc with the
published field numbers of the OTLP trace schema), trace continuation and
propagation into the request passed on, request variables and access log
fields, the console exporter, a bad exporter name, and reloads."""
import codecs
import http.server
import json
import os
import re
import subprocess
import threading

import pytest

from conftest import Admin, free_port, wait_for

# The part of opentelemetry/proto/collector/trace/v1 and trace/v1 that the
# spans use, with the published field numbers. Fields the encoder writes under
# other numbers show up as unknown numbered fields and fail the checks.
SCHEMA = """
syntax = "proto3";
package t;
message AnyValue { oneof value { string string_value = 1; bool bool_value = 2; int64 int_value = 3;
                                 double double_value = 4; } }
message KeyValue { string key = 1; AnyValue value = 2; }
message Resource { repeated KeyValue attributes = 1; }
message Scope { string name = 1; string version = 2; }
message Status { string message = 2; int32 code = 3; }
message Span {
  bytes trace_id = 1; bytes span_id = 2; string trace_state = 3; bytes parent_span_id = 4; string name = 5;
  int32 kind = 6; fixed64 start_time_unix_nano = 7; fixed64 end_time_unix_nano = 8;
  repeated KeyValue attributes = 9; Status status = 15; fixed32 flags = 16;
}
message ScopeSpans { Scope scope = 1; repeated Span spans = 2; }
message ResourceSpans { Resource resource = 1; repeated ScopeSpans scope_spans = 2; }
message ExportTraceServiceRequest { repeated ResourceSpans resource_spans = 1; }
"""

TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT = "00f067aa0ba902b7"


@pytest.fixture(scope="module")
def schema(tmp_path_factory):
    folder = tmp_path_factory.mktemp("proto")
    (folder / "trace.proto").write_text(SCHEMA)
    return folder


def decode(schema, body):
    """The request as nested dicts (field name -> list of values)."""
    r = subprocess.run(["protoc", f"-I{schema}", "--decode=t.ExportTraceServiceRequest", "trace.proto"],
                       input=body, capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr.decode()
    root = {}
    stack = [root]
    for line in r.stdout.decode("latin-1").splitlines():
        line = line.strip()
        if line == "}":
            stack.pop()
        elif line.endswith("{"):
            child = {}
            stack[-1].setdefault(line[:-1].strip(), []).append(child)
            stack.append(child)
        else:
            name, _, value = line.partition(": ")
            if value.startswith('"'):
                value = codecs.escape_decode(value[1:-1].encode("latin-1"))[0]
            else:
                value = int(value, 0)
            stack[-1].setdefault(name, []).append(value)
    return root


def spans_of(schema, bodies):
    """(resource attributes, span) for every span in the bodies."""
    out = []
    for body in bodies:
        for rs in decode(schema, body).get("resource_spans", []):
            resource = attributes(rs["resource"][0])
            for ss in rs["scope_spans"]:
                assert ss["scope"][0]["name"] == [b"ferni.tracing"]
                for span in ss.get("spans", []):
                    out.append((resource, span))
    return out


def attributes(msg):
    out = {}
    for kv in msg.get("attributes", []):
        value = kv["value"][0]
        (kind, vals), = value.items()
        out[kv["key"][0].decode()] = vals[0].decode() if isinstance(vals[0], bytes) else vals[0]
    return out


def hexof(span, field):
    return span[field][0].hex() if field in span else ""


class Collector:
    """An OTLP/HTTP receiver on loopback that keeps the bodies posted to
    /v1/traces."""

    def __init__(self):
        self.bodies = []
        self.paths = []
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                collector.paths.append((self.path, self.headers["Content-Type"]))
                if self.path == "/v1/traces":
                    collector.bodies.append(body)
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


def curl(url, *args):
    r = subprocess.run(["curl", "-sS", *args, url], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    return r.stdout


ECHO = "tp={http.request.header.traceparent} tid={http.vars.trace_id} sid={http.vars.span_id}"


def site(port, admin, handle, logs=False):
    server = {"listen": [f"127.0.0.1:{port}"], "routes": [{"handle": handle}]}
    if logs:
        server["logs"] = {}
    return {"admin": {"listen": f"127.0.0.1:{admin}"}, "apps": {"http": {"servers": {"s": server}}}}


def traced(span="span {http.request.uri.path}", body=ECHO):
    return [{"handler": "tracing", "span": span, "span_attributes": {"set.later": "{http.vars.later}"}},
            {"handler": "vars", "later": "late-value"},
            {"handler": "static_response", "body": body}]


def echo_parts(text):
    return dict(part.split("=", 1) for part in text.split())


def otlp_env(runner, **extra):
    runner.env.update({"OTEL_SERVICE_NAME": "e2e-svc", "OTEL_RESOURCE_ATTRIBUTES": "webengine.name=other,team=web",
                       "OTEL_BSP_SCHEDULE_DELAY": "100"})
    runner.env.update(extra)


def test_http_export_continues_and_propagates_the_trace(ferni_run, collector, schema):
    otlp_env(ferni_run, OTEL_EXPORTER_OTLP_ENDPOINT=f"http://127.0.0.1:{collector.port}")
    port, admin = free_port(), free_port()
    inst = ferni_run(site(port, admin, traced(), logs=True))

    continued = echo_parts(curl(f"http://127.0.0.1:{port}/a/b", "-H", f"traceparent: 00-{TRACE}-{PARENT}-01",
                                "-H", "tracestate: vendor=x1", "-A", "e2e-agent"))
    # The request as passed on carries the new span as parent; the variables name it.
    assert continued["tid"] == TRACE
    assert re.fullmatch(r"[0-9a-f]{16}", continued["sid"]) and continued["sid"] != PARENT
    assert continued["tp"] == f"00-{TRACE}-{continued['sid']}-01"
    fresh = echo_parts(curl(f"http://127.0.0.1:{port}/c", "-H", "traceparent: 00-zz-bad-01"))
    assert re.fullmatch(r"[0-9a-f]{32}", fresh["tid"]) and fresh["tid"] != TRACE
    assert fresh["tp"] == f"00-{fresh['tid']}-{fresh['sid']}-01"

    assert wait_for(lambda: len(spans_of(schema, collector.bodies)) >= 2, timeout=15), collector.paths
    assert all(p == ("/v1/traces", "application/x-protobuf") for p in collector.paths)
    by_name = {span["name"][0].decode(): (res, span) for res, span in spans_of(schema, collector.bodies)}
    res, span = by_name["span /a/b"]
    assert res["service.name"] == "e2e-svc" and res["team"] == "web"
    assert res["webengine.name"] == "Ferni" and res["webengine.version"]
    assert hexof(span, "trace_id") == TRACE and hexof(span, "span_id") == continued["sid"]
    assert hexof(span, "parent_span_id") == PARENT
    assert span["trace_state"] == [b"vendor=x1"]
    assert span["kind"] == [2]
    assert 0 < span["start_time_unix_nano"][0] <= span["end_time_unix_nano"][0]
    attrs = attributes(span)
    assert attrs["set.later"] == "late-value"
    assert attrs["http.request.method"] == "GET" and attrs["url.path"] == "/a/b" and attrs["url.scheme"] == "http"
    assert attrs["http.response.status_code"] == 200 and attrs["network.protocol.version"] == "1.1"
    assert attrs["server.address"] == "127.0.0.1" and attrs["client.address"] == "127.0.0.1"
    assert attrs["user_agent.original"] == "e2e-agent"
    _, root = by_name["span /c"]
    assert hexof(root, "trace_id") == fresh["tid"] and "parent_span_id" not in root

    # The access log entry carries the IDs.
    access = [e for e in inst.log() if e.get("msg") == "handled request" and e.get("request", {}).get("uri") == "/a/b"]
    assert access and access[0]["traceID"] == TRACE and access[0]["spanID"] == continued["sid"]


def test_grpc_export(ferni_run, schema):
    grpc = pytest.importorskip("grpc")
    from concurrent import futures

    received = []

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method != "/opentelemetry.proto.collector.trace.v1.TraceService/Export":
                return None

            def export(request, context):
                received.append(request)
                return b""

            return grpc.unary_unary_rpc_method_handler(export)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((Handler(),))
    grpc_port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        otlp_env(ferni_run, OTEL_EXPORTER_OTLP_TRACES_PROTOCOL="grpc",
                 OTEL_EXPORTER_OTLP_TRACES_ENDPOINT=f"http://127.0.0.1:{grpc_port}")
        port, admin = free_port(), free_port()
        ferni_run(site(port, admin, traced(span="grpc span")))
        got = echo_parts(curl(f"http://127.0.0.1:{port}/g"))
        assert wait_for(lambda: received, timeout=15)
        (res, span), = spans_of(schema, received)
        assert span["name"] == [b"grpc span"] and hexof(span, "trace_id") == got["tid"]
        assert res["webengine.name"] == "Ferni"
    finally:
        server.stop(None)


def test_console_exporter_and_other_propagators(ferni_run):
    ferni_run.env.update({"OTEL_TRACES_EXPORTER": "console", "OTEL_BSP_SCHEDULE_DELAY": "50",
                          "OTEL_PROPAGATORS": "b3,xray"})
    port, admin = free_port(), free_port()
    inst = ferni_run(site(port, admin, traced(body="b3={http.request.header.b3} "
                                                   "xray={http.request.header.X-Amzn-Trace-Id} "
                                                   "tid={http.vars.trace_id} sid={http.vars.span_id}")))
    got = echo_parts(curl(f"http://127.0.0.1:{port}/console", "-H", f"b3: {TRACE}-{PARENT}-1"))
    assert got["tid"] == TRACE
    assert got["b3"] == f"{TRACE}-{got['sid']}-1"
    assert got["xray"] == f"Root=1-{TRACE[:8]}-{TRACE[8:]};Parent={got['sid']};Sampled=1"

    def spans():
        return [e for e in inst.log() if "trace_id" in e and e.get("kind") == "server"]

    assert wait_for(spans, timeout=15), inst.stderr()
    span = spans()[0]
    assert span["name"] == "span /console" and span["trace_id"] == TRACE and span["parent_span_id"] == PARENT
    assert span["span_id"] == got["sid"] and span["attributes"]["set.later"] == "late-value"
    assert span["resource"]["webengine.name"] == "Ferni"


@pytest.mark.parametrize("variable, value, message", [
    ("OTEL_TRACES_EXPORTER", "bogus", 'creating trace exporter error: OTEL_TRACES_EXPORTER: unsupported value "bogus"'),
    ("OTEL_PROPAGATORS", "tracecontext,nope", 'unsupported propagator "nope"'),
])
def test_bad_environment_fails_the_load(ferni_run, variable, value, message):
    ferni_run.env[variable] = value
    inst = ferni_run(site(free_port(), free_port(), traced()), ready=False)
    assert inst.wait(timeout=20) != 0
    # The log writes the message as JSON text, its quotes escaped.
    assert message in inst.stderr().replace('\\"', '"')


def test_reload_keeps_the_provider_and_the_last_one_flushes(ferni_run, collector, schema):
    # A long delay: spans stay queued until something flushes them.
    otlp_env(ferni_run, OTEL_EXPORTER_OTLP_ENDPOINT=f"http://127.0.0.1:{collector.port}",
             OTEL_BSP_SCHEDULE_DELAY="600000")
    port, admin_port = free_port(), free_port()
    admin = Admin(f"127.0.0.1:{admin_port}")
    ferni_run(site(port, admin_port, traced(span="first")))
    first = echo_parts(curl(f"http://127.0.0.1:{port}/"))

    # Still traced: the provider carries on, nothing is flushed.
    assert admin.request("POST", "/load", json.dumps(site(port, admin_port, traced(span="second")))).status == 200
    second = echo_parts(curl(f"http://127.0.0.1:{port}/"))
    assert second["tid"] != first["tid"]
    assert not collector.bodies

    # No tracing any more: the provider is flushed and shut down.
    plain = [{"handler": "static_response", "body": "plain"}]
    assert admin.request("POST", "/load", json.dumps(site(port, admin_port, plain))).status == 200
    assert wait_for(lambda: len(spans_of(schema, collector.bodies)) >= 2, timeout=15)
    names = sorted(span["name"][0].decode() for _, span in spans_of(schema, collector.bodies))
    assert names == ["first", "second"]
    assert curl(f"http://127.0.0.1:{port}/") == "plain"
