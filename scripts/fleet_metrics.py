"""Metrics and alerts of scripts/fleet, all on this machine's loopback: the front's log sink
(scripts/fleet_logsink.py: the bounded log, answers by status and answer times per replica);
Debian's black-box exporter, asking the front the move questions of deploy/blackbox/blackbox.yml
and checking the answers; Debian's Prometheus, scraping the front's exporter, the sink, the
probes, itself and Alertmanager every 2 s with the alert rules of deploy/prometheus/; Debian's
Alertmanager, routing as deploy/alertmanager/alertmanager.yml does but with the fleet's short
waits, to the alert receiver (scripts/fleet_webhook.py), which logs every alert it gets to
alerts.jsonl for the tests to read.

Prometheus and Alertmanager keep their data in the fleet's folder across `down` and `up`, bounded
in size and age, and listen on the same ports again where those are still free (metrics.json).

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import json
import os
import shutil
import socket
import sys
import urllib.parse
import urllib.request

from fleet_processes import Failure, alive, end, listen_port, spawn, tail, wait

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(os.path.dirname(HERE), "deploy", "prometheus", "tictactoe-bot-rules.yml")
PROBES = os.path.join(os.path.dirname(HERE), "deploy", "blackbox", "blackbox.yml")
PROBE_MODULES = ("tictactoe_win", "tictactoe_block")
LOG_LIMIT = 16 << 20  # bytes of haproxy.log before it becomes haproxy.log.1
# Prometheus keeps 31 days, the objectives' period, so that the error budget spent over the
# period can be read back; 256 MB bounds a fleet that runs that long on a test machine.
RETENTION = ["--storage.tsdb.retention.time=31d", "--storage.tsdb.retention.size=256MB"]
# Started in this order, ended in reverse.
SERVICES = ("webhook", "alertmanager", "blackbox", "prometheus")
PORTS = ("prometheus_port", "alertmanager_port", "webhook_port", "blackbox_port")


def ports(fleet):
    """The ports of Prometheus, Alertmanager, the black-box exporter and the receiver: those of
    the fleet's last `up` where each is still free, so that bookmarks and dashboards outlive
    `down`."""
    try:
        with open(fleet.path("metrics.json")) as f:
            kept = json.load(f)
    except (OSError, ValueError):
        kept = {}
    chosen = {}
    for name in PORTS:
        chosen[name] = kept.get(name) if isinstance(kept.get(name), int) and free(kept[name]) \
            else None
        while chosen[name] is None or list(chosen.values()).count(chosen[name]) > 1:
            chosen[name] = any_port()
    with open(fleet.path("metrics.json"), "w") as f:
        json.dump(chosen, f)
    return chosen


def free(port):
    with socket.socket() as s:
        # As Prometheus and Alertmanager bind it: the scrapes' connections of the last run may
        # still be in TIME_WAIT.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def any_port():
    return listen_port()


def start_alerting(fleet):
    """The receiver, Alertmanager, the black-box exporter and Prometheus, each unless it runs."""
    for name in SERVICES:
        if not alive(fleet.state.get(name)):
            STARTS[name](fleet)


def end_alerting(state):
    for name in reversed(SERVICES):
        end(state.get(name))


def start_webhook(fleet):
    s = fleet.state
    s["webhook"] = spawn([sys.executable, os.path.join(HERE, "fleet_webhook.py"),
                          fleet.path("alerts.jsonl"), str(s["webhook_port"])],
                         fleet.path("webhook.log"))
    fleet.save()
    if not wait(lambda: answers(s["webhook_port"], "/metrics") or not alive(s["webhook"]), 5,
                step=0.05):
        raise Failure("the alert receiver did not start: " + tail(fleet.path("webhook.log")))


# The routes of deploy/alertmanager/alertmanager.yml, with waits that a test can sit through:
# an alert reaches the receiver a second after Prometheus fires it, and the dead-man's switch
# repeats every 5 s.
ALERTMANAGER = """global:
  resolve_timeout: 1m
route:
  receiver: page
  group_by: [alertname, proxy, server, job]
  group_wait: 1s
  group_interval: 2s
  repeat_interval: 1h
  routes:
    - matchers: ['alertname="TictactoeWatchdog"']
      receiver: watchdog
      group_wait: 0s
      group_interval: 5s
      repeat_interval: 5s
    - matchers: ['severity=~"warning|info"']
      receiver: ticket
receivers:
  - name: page
    webhook_configs: [{url: "http://127.0.0.1:%(port)d/page", send_resolved: true}]
  - name: ticket
    webhook_configs: [{url: "http://127.0.0.1:%(port)d/ticket", send_resolved: true}]
  - name: watchdog
    webhook_configs: [{url: "http://127.0.0.1:%(port)d/watchdog"}]
"""


def start_alertmanager(fleet):
    s = fleet.state
    tool = shutil.which("prometheus-alertmanager")
    if not tool:
        raise Failure("prometheus-alertmanager is missing: scripts/setup --test installs it")
    config = fleet.path("alertmanager.yml")
    with open(config, "w") as f:
        f.write(ALERTMANAGER % {"port": s["webhook_port"]})
    s["alertmanager"] = spawn([tool, "--config.file=" + config,
                               "--storage.path=" + fleet.path("alertmanager"),
                               "--web.listen-address=127.0.0.1:%d" % s["alertmanager_port"],
                               "--cluster.listen-address="],  # one Alertmanager: no gossip port
                              fleet.path("alertmanager.log"))
    fleet.save()
    if not wait(lambda: answers(s["alertmanager_port"], "/-/ready")
                or not alive(s["alertmanager"]), 20, step=0.1):
        raise Failure("alertmanager did not start: " + tail(fleet.path("alertmanager.log")))


def start_blackbox(fleet):
    s = fleet.state
    tool = shutil.which("prometheus-blackbox-exporter")
    if not tool:
        raise Failure("prometheus-blackbox-exporter is missing: scripts/setup --test installs it")
    s["blackbox"] = spawn([tool, "--config.file=" + PROBES,
                           "--web.listen-address=127.0.0.1:%d" % s["blackbox_port"]],
                          fleet.path("blackbox.log"))
    fleet.save()
    if not wait(lambda: answers(s["blackbox_port"], "/metrics") or not alive(s["blackbox"]), 10,
                step=0.05):
        raise Failure("the black-box exporter did not start: " + tail(fleet.path("blackbox.log")))


def notify(fleet, name, summary, **labels):
    """Sends the alert `name` (a ticket: severity warning) to the fleet's Alertmanager, through
    its API as amtool does (amtool itself refuses quotes in an annotation), for what no rule can
    see: a change that the fleet refused and undid before anything wrong was served. It ends by
    itself after Alertmanager's resolve_timeout. Where Alertmanager does not answer, it says so
    on stderr and the fleet goes on."""
    s = fleet.state or {}
    alert = [{"labels": dict(labels, alertname=name, severity="warning"),
              "annotations": {"summary": summary}}]
    try:
        if not alive(s.get("alertmanager")):
            raise OSError("no Alertmanager runs")
        request = urllib.request.Request(
            "http://127.0.0.1:%d/api/v2/alerts" % s["alertmanager_port"],
            data=json.dumps(alert).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5):
            pass
    except OSError as e:
        sys.stderr.write("fleet: alert %s not sent: %s\n" % (name, e))


def answers(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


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
alerting:
  alertmanagers:
    - static_configs: [{targets: ["127.0.0.1:%d"]}]
scrape_configs:
  - job_name: tictactoe_front
    static_configs: [{targets: ["127.0.0.1:%d"]}]
  - job_name: tictactoe_front_log
    static_configs: [{targets: ["127.0.0.1:%d"]}]
  - job_name: prometheus
    static_configs: [{targets: ["127.0.0.1:%d"]}]
  - job_name: alertmanager
    static_configs: [{targets: ["127.0.0.1:%d"]}]
  - job_name: tictactoe_probe
    metrics_path: /probe
    static_configs:%s
    relabel_configs:
      - {source_labels: [__address__], target_label: __param_target}
      - {source_labels: [module], target_label: __param_module}
      - {source_labels: [__param_target], target_label: instance}
      - {target_label: __address__, replacement: "127.0.0.1:%d"}
""" % (json.dumps(RULES), s["alertmanager_port"], s["admin_port"], s["sink_port"],
       s["prometheus_port"], s["alertmanager_port"],
       "".join('\n      - {targets: ["http://127.0.0.1:%d/"], labels: {module: %s}}'
               % (s["port"], m) for m in PROBE_MODULES), s["blackbox_port"]))
    s["prometheus"] = spawn([tool, "--config.file=" + config,
                             "--storage.tsdb.path=" + fleet.path("prometheus"),
                             "--web.listen-address=127.0.0.1:%d" % s["prometheus_port"],
                             # What fires before Alertmanager is found is sent again 2 s
                             # later, not a minute.
                             "--rules.alert.resend-delay=2s"]
                            + RETENTION, fleet.path("prometheus.log"))
    fleet.save()
    if not wait(lambda: ready(fleet) or not alive(s["prometheus"]), 20, step=0.1):
        raise Failure("prometheus did not start: " + tail(fleet.path("prometheus.log")))


STARTS = {"webhook": start_webhook, "alertmanager": start_alertmanager,
          "blackbox": start_blackbox, "prometheus": start_prometheus}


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


def print_metrics(fleet, replicas):
    """What `scripts/fleet metrics` prints. A figure with no data yet (a rate needs two scrapes,
    a percentile answers) is "-", not nan; the alerts firing and those pending (true, but not yet
    for as long as their `for:`) are told apart, and the dead-man's switch stands apart."""
    if not ready(fleet):
        raise Failure("prometheus does not answer: `scripts/fleet up` starts it again")
    whole, per, alerts = figures(fleet, replicas)
    shown = lambda v: "-" if v != v else "%.2f" % v
    print("over the last %s:" % WINDOW)
    for name, value in whole:
        print("  %-22s %10s" % (name, shown(value)))
    for i, values in per.items():
        print("replica %d  " % i + "  ".join("%s %s" % (n, shown(v)) for n, v in values))
    watchdog = any(a[0] == "TictactoeWatchdog" and a[2] == "firing" for a in alerts)
    for state in ("firing", "pending"):
        print("%s: %s" % (state, ", ".join((name + " " + server).strip()
                                          for name, server, s in alerts
                                          if s == state and name != "TictactoeWatchdog")
                          or "none"))
    print("watchdog (the dead-man's switch): %s" % ("firing, as it must" if watchdog else
                                                   "NOT firing: alerts cannot reach anyone"))
