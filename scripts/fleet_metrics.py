"""Metrics of scripts/fleet: the front's log sink (scripts/fleet_logsink.py: the bounded log and
answer times per replica) and Debian's Prometheus, scraping the front's exporter and the sink
every 2 s with the alert rules of deploy/prometheus/, all on this machine's loopback. Prometheus
keeps its data in the fleet's folder, bounded in size and age.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import json
import os
import shutil
import sys
import urllib.parse
import urllib.request

from fleet_processes import Failure, alive, spawn, tail, wait

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(os.path.dirname(HERE), "deploy", "prometheus", "tictactoe-bot-rules.yml")
LOG_LIMIT = 16 << 20  # bytes of haproxy.log before it becomes haproxy.log.1


def start_sink(fleet):
    s = fleet.state
    s["sink"] = spawn([sys.executable, os.path.join(HERE, "fleet_logsink.py"),
                       fleet.path("log.sock"), fleet.path("haproxy.log"), str(s["sink_port"]),
                       "--limit", str(LOG_LIMIT)], fleet.path("logsink.log"))
    fleet.save()
    if not wait(lambda: os.path.exists(fleet.path("log.sock")) or not alive(s["sink"]), 5):
        raise Failure("the log sink did not start: " + tail(fleet.path("logsink.log")))


def start_prometheus(fleet):
    s = fleet.state
    tool = shutil.which("prometheus")
    if not tool:
        raise Failure("prometheus is missing: scripts/setup --test installs it")
    config = fleet.path("prometheus.yml")
    with open(config, "w") as f:
        f.write("""global:
  scrape_interval: 2s
  evaluation_interval: 2s
rule_files: [%s]
scrape_configs:
  - job_name: tictactoe_front
    static_configs: [{targets: ["127.0.0.1:%d"]}]
  - job_name: tictactoe_front_log
    static_configs: [{targets: ["127.0.0.1:%d"]}]
""" % (json.dumps(RULES), s["admin_port"], s["sink_port"]))
    s["prometheus"] = spawn([tool, "--config.file=" + config,
                             "--storage.tsdb.path=" + fleet.path("prometheus"),
                             "--storage.tsdb.retention.time=2d",
                             "--storage.tsdb.retention.size=256MB",
                             "--web.listen-address=127.0.0.1:%d" % s["prometheus_port"]],
                            fleet.path("prometheus.log"))
    fleet.save()
    if not wait(lambda: ready(fleet) or not alive(s["prometheus"]), 20, step=0.1):
        raise Failure("prometheus did not start: " + tail(fleet.path("prometheus.log")))


def ready(fleet):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/-/ready"
                                    % fleet.state["prometheus_port"], timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def api(fleet, path, **params):
    url = "http://127.0.0.1:%d/api/v1/%s?%s" % (fleet.state["prometheus_port"], path,
                                                urllib.parse.urlencode(params))
    with urllib.request.urlopen(url, timeout=5) as r:
        answer = json.load(r)
    if answer.get("status") != "success":
        raise Failure("prometheus: %s" % answer.get("error"))
    return answer["data"]


def query(fleet, expr):
    """{labels as a sorted tuple: value} of an instant query."""
    return {tuple(sorted(v["metric"].items())): float(v["value"][1])
            for v in api(fleet, "query", query=expr)["result"]}


# The figures `scripts/fleet metrics` prints, over the last WINDOW.
WINDOW = "30s"
ANSWERS = 'rate(tictactoe_front_answer_seconds_bucket[%s])' % WINDOW
FIGURES = [
    ("questions/s", 'sum(rate(haproxy_frontend_http_requests_total{proxy="tictactoe_bot"}[%s]))'
     % WINDOW),
    ("errors/s (5xx)",
     'sum(rate(haproxy_frontend_http_responses_total{proxy="tictactoe_bot",code="5xx"}[%s]))'
     % WINDOW),
    ("retries/s", 'sum(rate(haproxy_backend_retry_warnings_total{proxy="tictactoe_bot"}[%s]))'
     % WINDOW),
    ("redispatches/s",
     'sum(rate(haproxy_backend_redispatch_warnings_total{proxy="tictactoe_bot"}[%s]))' % WINDOW),
    ("refused connections/s",
     'sum(rate(haproxy_frontend_denied_connections_total{proxy="tictactoe_bot"}[%s]))' % WINDOW),
    ("connections", 'sum(haproxy_frontend_current_sessions{proxy="tictactoe_bot"})'),
    ("p99 ms (front)", '1000 * histogram_quantile(0.99, sum by (le) '
     '(rate(tictactoe_front_request_seconds_bucket[%s])))' % WINDOW),
]
PER_REPLICA = [
    ("questions/s", 'sum by (server) (rate(haproxy_server_http_responses_total'
     '{proxy="tictactoe_bot"}[%s]))' % WINDOW),
    ("p99 ms", "1000 * histogram_quantile(0.99, sum by (server, le) (%s))" % ANSWERS),
    ("retries/s", 'sum by (server) (rate(haproxy_server_retry_warnings_total'
     '{proxy="tictactoe_bot"}[%s]))' % WINDOW),
    ("check ms", 'sum by (server) (1000 * haproxy_server_check_duration_seconds'
     '{proxy="tictactoe_bot"})'),
]


def figures(fleet, replicas):
    """(the fleet's figures [(name, value)], {replica: [(name, value)]}, firing alerts)."""
    whole = []
    for name, expr in FIGURES:
        values = list(query(fleet, expr).values())
        whole.append((name, values[0] if values else float("nan")))
    per = {i: [] for i in replicas}
    for name, expr in PER_REPLICA:
        got = {dict(k).get("server"): v for k, v in query(fleet, expr).items()}
        for i in replicas:
            per[i].append((name, got.get("r%d" % i, float("nan"))))
    alerts = [(a["labels"]["alertname"], a["labels"].get("server", ""), a["state"])
              for a in api(fleet, "alerts")["alerts"]]
    return whole, per, sorted(alerts)
