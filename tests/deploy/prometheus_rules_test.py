"""The monitoring files of deploy/, as their own tools read them:

  - deploy/prometheus/: promtool's `check rules`, `check config`, and `test rules` (the rules'
    own cases, in tictactoe-bot-rules.test.yml: each alert fires for its fault and not for a
    fleet that is only slow, busy, or asked bad questions);
  - deploy/alertmanager/alertmanager.yml: `amtool check-config`, and where each kind of alert is
    routed (`amtool config routes test`);
  - deploy/blackbox/blackbox.yml: the black-box exporter's own check, then each module probing
    the bot on loopback (it must succeed) and a server that answers "init" as the bot does but
    plays a wrong move (it must fail on the answer's body, which is what pages).
"""

import http.server
import os
import shutil
import subprocess
import threading
import urllib.parse
import urllib.request

from deploy_support import Bot, arguments, check, main, run, skip, start_listening, stop
from wrong_bot import WrongBot

MODULES = ("tictactoe_win", "tictactoe_block")
# Labels of an alert: the receiver Alertmanager must give it.
ROUTES = [
    (["alertname=TictactoeWatchdog", "severity=none"], "watchdog"),
    (["alertname=TictactoeAvailabilityBurn", "severity=page"], "page"),
    (["alertname=TictactoeWrongAnswers", "severity=page"], "page"),
    (["alertname=TictactoeReplicaDown", "severity=warning", "server=r2"], "ticket"),
    (["alertname=TictactoeClientsRefused", "severity=info"], "ticket"),
    (["alertname=TictactoeChangeRefused", "severity=warning", "change=upgrade"], "ticket"),
    (["alertname=Unknown"], "page"),
]


def test():
    a = arguments()
    tools = {t: shutil.which(t) for t in ("promtool", "amtool", "prometheus-blackbox-exporter")}
    missing = [t for t, path in tools.items() if not path]
    if missing:
        skip("%s missing (scripts/setup --test installs prometheus, prometheus-alertmanager and "
             "prometheus-blackbox-exporter)" % ", ".join(missing))
    folder = os.path.join(a.source, "deploy", "prometheus")
    for command in (["check", "rules", "tictactoe-bot-rules.yml"],
                    ["check", "config", "prometheus.yml"],
                    ["test", "rules", "tictactoe-bot-rules.test.yml"]):
        code, out, err = run([tools["promtool"]] + command, cwd=folder)
        print(out.strip())
        check(code == 0, "promtool %s: exit %d\n%s%s" % (" ".join(command), code, out, err))

    config = os.path.join(a.source, "deploy", "alertmanager", "alertmanager.yml")
    code, out, err = run([tools["amtool"], "check-config", config])
    check(code == 0, "amtool check-config: exit %d\n%s%s" % (code, out, err))
    for labels, receiver in ROUTES:
        code, out, err = run([tools["amtool"], "config", "routes", "test",
                              "--config.file=" + config] + labels)
        check(code == 0 and out.strip() == receiver,
              "%s routed to %r, not %r: %s" % (labels, out.strip(), receiver, err))

    probes(a, tools["prometheus-blackbox-exporter"])


def probes(a, exporter):
    config = os.path.join(a.source, "deploy", "blackbox", "blackbox.yml")
    code, out, err = run([exporter, "--config.check", "--config.file=" + config])
    check(code == 0, "the black-box exporter refuses %s: %s%s" % (config, out, err))
    log = os.path.join(a.scratch, "blackbox.log")

    def launch(port):
        with open(log, "ab") as f:
            return subprocess.Popen([exporter, "--config.file=" + config,
                                     "--web.listen-address=127.0.0.1:%d" % port],
                                    stdout=f, stderr=f, stdin=subprocess.DEVNULL)

    started = start_listening(launch)
    check(started, "the black-box exporter did not start")
    port, proc = started
    bot = Bot(a.bot, a.source, os.path.join(a.scratch, "bot.log"))
    wrong = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WrongBot)
    threading.Thread(target=wrong.serve_forever, daemon=True).start()
    try:
        for module in MODULES:
            good = probe(port, module, "http://127.0.0.1:%d/" % bot.port)
            check(good.get("probe_success") == 1, "%s failed on the bot: %s" % (module, good))
            bad = probe(port, module, "http://127.0.0.1:%d/" % wrong.server_address[1])
            check(bad.get("probe_success") == 0 and bad.get("probe_failed_due_to_regex") == 1,
                  "%s did not fail on the answer of a wrong build: %s" % (module, bad))
            print("%s: the bot passes, a wrong move fails on the body" % module)
    finally:
        wrong.shutdown()
        bot.stop()
        stop(proc)


def probe(port, module, target):
    """The probe's figures {name: value} for one probe of `target` with `module`."""
    url = "http://127.0.0.1:%d/probe?%s" % (port, urllib.parse.urlencode(
        {"module": module, "target": target}))
    with urllib.request.urlopen(url, timeout=10) as r:
        text = r.read().decode()
    figures = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            figures[name] = float(value)
    return figures


if __name__ == "__main__":
    main(test)
