"""The alert rules and the scrape configuration of deploy/prometheus/, as promtool reads them:
`check rules`, `check config`, and `test rules` (the rules' own cases, in
tictactoe-bot-rules.test.yml: each alert fires for its fault and not for a fleet that is only
slow or busy as a whole)."""

import os
import shutil

from deploy_support import arguments, check, main, run, skip


def test():
    a = arguments()
    promtool = shutil.which("promtool")
    if not promtool:
        skip("promtool is missing (scripts/setup --test installs prometheus)")
    folder = os.path.join(a.source, "deploy", "prometheus")
    for command in (["check", "rules", "tictactoe-bot-rules.yml"],
                    ["check", "config", "prometheus.yml"],
                    ["test", "rules", "tictactoe-bot-rules.test.yml"]):
        code, out, err = run([promtool] + command, cwd=folder)
        print(out.strip())
        check(code == 0, "promtool %s: exit %d\n%s%s" % (" ".join(command), code, out, err))


if __name__ == "__main__":
    main(test)
